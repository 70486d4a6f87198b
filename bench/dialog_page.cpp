// The loop beside long message boxes, as a real page (WebKitGTK) sees it:
// the page sends one ping after the other, each answered by the loop, and
// the longest gap between two pings arriving is the longest stall of the
// loop (a ping's own round trip included). After a warm-up the boxes are
// opened from the loop, no owner, and the pings are timed for S seconds
// while the boxes are open. One row a run, each in a process of its own:
//   idle        no box: the gap of the round trip alone;
//   short16     16 boxes of a short message, in their labels;
//   words16     16 boxes of 64 KiB of short words (one paragraph each);
//   words1m     one box of 1 MiB of short words (one paragraph);
//   lines1m     one box of 1 MiB of lines of 64 bytes, as a log or a trace;
//   unbroken1m  one box of 1 MiB of letters without a blank or a line break.
// Run it under scripts/gui-env:
//   scripts/gui-env ./build/bench/bench_dialog_page [S]   (default 3)
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/pages/page_scripts.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/services/dialogs.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/window_creation.hpp"

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPage = R"html(<!doctype html><html><body><p>pings</p><script>
(async () => { for (;;) await window.__ZAVIK_INVOKE__('ping', {}); })();
</script></body></html>)html";

constexpr int kWarmPings = 300;

struct Row {
    std::string name;
    std::string what;
    int boxes = 0;
    std::string message;
};

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

Row row_named(const std::string& name) {
    if (name == "short16") return {name, "16 boxes of a short message", 16, "A short message."};
    if (name == "words16") return {name, "16 boxes of 64 KiB of short words", 16, repeated("a few short words ", 64 * 1024)};
    if (name == "words1m") return {name, "one box of 1 MiB of short words", 1, repeated("a few short words ", 1 << 20)};
    if (name == "lines1m") {
        return {name, "one box of 1 MiB of 64-byte lines", 1,
                repeated("    at frame (resource/module.js:1234:56) in a trace of lines\n", 1 << 20)};
    }
    if (name == "unbroken1m") return {name, "one box of 1 MiB without a break", 1, repeated("TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu", 1 << 20)};
    return {"idle", "no box", 0, {}};
}

rt::SchemeHandler page_scheme() {
    return [](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(kPage.begin(), kPage.end()));
    };
}

struct Timing {
    int pings = 0;
    Clock::time_point opened;
    Clock::time_point last;
    std::vector<double> gaps_ms;  // while the boxes are open
};

int run(const Row& row, double seconds) {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl.value = zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};

    auto builder = core::new_application_builder();
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    Timing timing;
    std::optional<core::ApplicationHandle> handle;
    builder.invoke_handler = [&](core::IpcCall call) {
        const auto now = Clock::now();
        ++timing.pings;
        if (timing.pings > kWarmPings) timing.gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - timing.last).count());
        timing.last = now;
        if (timing.pings == kWarmPings) {
            timing.opened = now;
            for (int i = 0; i < row.boxes; ++i) {
                core::services::start_message_dialog(handle->loop(),
                                                     core::services::new_message_dialog("box " + std::to_string(i), row.message),
                                                     [](core::services::DialogResult<bool>) {});
            }
        }
        if (timing.pings > kWarmPings && now - timing.opened >= std::chrono::duration<double>(seconds)) {
            auto gaps = timing.gaps_ms;
            std::sort(gaps.begin(), gaps.end());
            const auto at = [&](double share) { return gaps[std::min(gaps.size() - 1, std::size_t(share * gaps.size()))]; };
            std::printf("%-11s %-36s longest gap %8.1f ms   median %6.2f ms   99%% %7.2f ms   %zu pings in %.0f s\n",
                        row.name.c_str(), row.what.c_str(), gaps.back(), at(0.5), at(0.99), gaps.size(), seconds);
            std::fflush(stdout);
            std::_Exit(0);
        }
        core::reply_with_result(std::move(call.reply), zavik::base::Json());
    };
    const std::string invoke_script = builder.invoke_initialization_script;
    const std::string invoke_key = builder.invoke_key;
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    auto app = core::make_application_handle(runtime, manager);
    handle = app;

    core::PageScriptInputs inputs;
    inputs.invoke_initialization_script = invoke_script;
    inputs.invoke_key = invoke_key;
    inputs.label = "main";
    inputs.window_labels = {"main"};
    inputs.emit_function_name = manager->listeners()->emit_function_name();
    inputs.listeners_object_name = manager->listeners()->listeners_object_name();

    auto request = rt::new_window_request(rt::NativeWindowSettings{}, rt::WebviewSettings{}, "main");
    if (!request) return 2;
    for (const auto& script : core::window_initialization_scripts(inputs)) {
        request->webview = rt::add_initialization_script(std::move(request->webview), script);
    }
    request->url = "zavik://localhost/index.html";
    rt::add_scheme_handler(*request, "zavik", page_scheme());
    request->ipc_handler = core::make_ipc_handler(app);
    auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!window) return 2;
    manager->insert_window(core::WindowHandle(*window, app));

    g_timeout_add_seconds(
        120, [](gpointer) -> gboolean {
            std::fprintf(stderr, "bench: the page did not finish within 120 s\n");
            std::_Exit(3);
        },
        nullptr);
    core::run_application(core::Application{std::move(runtime), app}, {}, [](int) { std::_Exit(4); });
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "row") return run(row_named(argv[2]), std::atof(argv[3]));
    const std::string seconds = argc > 1 ? argv[1] : "3";
    const std::string self = zavik::config::current_exe()->string();
    for (const char* row : {"idle", "short16", "words16", "words1m", "lines1m", "unbroken1m"}) {
        const std::string command = self + " row " + row + " " + seconds;
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}
