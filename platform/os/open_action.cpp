#include "platform/os/open_action.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <thread>

#include "platform/os/process_spawn.hpp"

namespace zavik::platform::os {
namespace {

class SystemOpenAction final : public OpenAction {
public:
    std::expected<void, base::IoError> open_default(const std::string& target) override {
        // A URI stays as given; a path becomes its file URI.
        GFile* file = g_file_new_for_commandline_arg(target.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (ok) return {};
        std::string text = error ? error->message : "failed to open";
        if (error) g_error_free(error);
        return std::unexpected(base::IoError(base::IoErrorKind::Other, std::move(text)));
    }

    std::expected<void, base::IoError> open_with(const std::string& program, const std::vector<std::string>& args,
                                                 const std::string& target) override {
        SpawnRequest request;
        request.program = program;
        request.args = args;
        request.args.push_back(target);
        request.environment = current_environment();
        auto pid = spawn_process(request);
        if (!pid) return std::unexpected(pid.error());
        // The opened program may run for long; reap it whenever it ends.
        std::thread([pid = *pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }
};

}  // namespace

std::shared_ptr<OpenAction> system_open_action() { return std::make_shared<SystemOpenAction>(); }

std::expected<void, base::IoError> FakeOpenAction::open_default(const std::string& target) {
    requests.push_back(Request{"", {}, target});
    if (failure) return std::unexpected(*failure);
    return {};
}

std::expected<void, base::IoError> FakeOpenAction::open_with(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::string& target) {
    requests.push_back(Request{program, args, target});
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace zavik::platform::os
