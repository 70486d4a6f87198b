// What many calls and children at once make the client hold, one row a run
// (the peak resident size is the process's own, so each row runs alone):
//   flood N      N children writing lines of control bytes without end into
//                a page that has stopped running scripts, for 5 s;
//   run N MiB    N `executeAndReturn` at once, each of a child writing MiB
//                mebibytes of letters, their answers held by the page 0.2 s;
//   read N MiB   N `readFile` at once of one file of MiB mebibytes, each
//                answer held by the page 0.2 s.
// Calls refused for want of room in the budget are counted.
// Each prints the peak resident size it added and, where the client has one,
// the most its memory budget held at once.
//
//   ./build/bench/bench_budget_memory flood 200
//   ./build/bench/bench_budget_memory run 8 200
//   ./build/bench/bench_budget_memory read 16 64
// BUDGET_MIB=256 sets the budget's capacity, as a deployment's setting does.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_budget.hpp"
#include "config/allowed_commands.hpp"
#include "config/settings.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/shell.hpp"
#include "core/pages/reply.hpp"
#include "core/scope/shell_scope.hpp"

namespace {

namespace shell = zavik::core::endpoints::shell;
namespace fs = zavik::core::endpoints::fs;
using zavik::base::Json;
using zavik::platform::toolkit::EvaluationDone;

long peak_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void report(const char* row, long before) {
    std::printf("%s: peak resident +%ld MiB, budget peak %llu MiB of %llu\n", row, peak_mib() - before,
                static_cast<unsigned long long>(zavik::base::client_budget().peak() >> 20),
                static_cast<unsigned long long>(zavik::base::client_budget().capacity() >> 20));
}

zavik::core::ShellAccessScope sh_scope() {
    auto commands = zavik::config::decode_allowed_commands(Json::parse(R"({"sh": {"cmd": "/bin/sh", "args": true}})"));
    return zavik::core::build_shell_access_scope(zavik::config::AppSettings{}, zavik::config::AppPackageInfo{},
                                                 zavik::config::LaunchEnv{}, std::move(*commands), std::nullopt);
}

// A page that has stopped running scripts: it keeps every one.
struct StoppedPage {
    std::mutex mutex;
    std::vector<std::pair<std::string, EvaluationDone>> kept;
    shell::ScriptDelivery deliver() {
        return [this](std::string script, EvaluationDone done) {
            std::lock_guard lock(mutex);
            kept.emplace_back(std::move(script), std::move(done));
            return true;
        };
    }
};

void flood(int children) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    StoppedPage page;
    shell::ShellContext context{scope, settings, page.deliver()};
    const long before = peak_mib();
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < children; ++i) {
        auto pid = shell::shell_cmd_run(
            shell::Execute{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", "exec tr '\\0' '\\1' </dev/zero"}}, 1, {}},
            context);
        if (pid) pids.push_back(pid->get<std::uint32_t>());
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    report(("flood " + std::to_string(pids.size())).c_str(), before);
    for (auto pid : pids) (void)shell::shell_cmd_run(shell::KillChild{pid}, context);
    std::fflush(stdout);
    std::_Exit(0);  // the stopped page never lets its children's forwarders end
}

// The answers as the client sends them to the page, which holds each 0.2 s.
struct SlowPage {
    std::mutex mutex;
    std::vector<std::thread> holders;
    std::atomic<int>* refused;
    void take(std::string script, EvaluationDone done) {
        std::lock_guard lock(mutex);
        // Answers the budget had no room for reach the page as that text.
        if (script.size() < 4096 && script.find("has no room for") != std::string::npos) ++*refused;
        holders.emplace_back([script = std::move(script), done = std::move(done)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            script = {};
            done.finish();
        });
    }
    ~SlowPage() {
        for (auto& t : holders) t.join();
    }
};

void answer(SlowPage& page, std::expected<Json, zavik::core::ChainedError> result) {
    zavik::core::CallReply reply = result ? zavik::core::CallReply(std::move(*result))
                                          : zavik::core::CallReply(std::unexpect, Json(result.error().render()));
    zavik::core::respond_in_window_held(
        [&page](zavik::core::ReplyWindowId, std::string script, zavik::base::Reservation held) {
            page.take(std::move(script), EvaluationDone([held = std::move(held)]() mutable { held.release(); }));
        },
        1, std::move(reply), 2, 3);
}

void runs(int calls, int mib) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    StoppedPage unused;
    shell::ShellContext context{scope, settings, unused.deliver()};
    const long before = peak_mib();
    std::atomic<int> failed{0};
    {
        SlowPage page{{}, {}, &failed};
        std::vector<std::promise<void>> ends(static_cast<std::size_t>(calls));
        const std::string script = "head -c " + std::to_string(static_cast<long long>(mib) << 20) + " /dev/zero | tr '\\0' a";
        for (auto& end : ends) {
            shell::execute_and_return_detached(
                shell::ExecuteAndReturn{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", script}}, {}}, context,
                [&page, &end](std::expected<Json, zavik::core::ChainedError> result) {
                    answer(page, std::move(result));
                    end.set_value();
                });
        }
        for (auto& end : ends) end.get_future().wait();
    }
    report(("run " + std::to_string(calls) + " x " + std::to_string(mib) + " MiB (" + std::to_string(failed.load()) +
            " refused)")
               .c_str(),
           before);
}

void reads(int calls, int mib) {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-budget-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string chunk(1 << 20, 'a');
        for (int i = 0; i < mib; ++i) out << chunk;
    }
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    zavik::core::FsAccessScope scope;
    (void)zavik::core::grant_directory(scope, std::filesystem::canonical(dir), true);
    const long before = peak_mib();
    std::atomic<int> failed{0};
    {
        SlowPage page{{}, {}, &failed};
        std::vector<std::thread> callers;
        for (int i = 0; i < calls; ++i) {
            callers.emplace_back([&] {
                auto result = fs::fs_cmd_run(fs::ReadFile{std::filesystem::canonical(file), std::nullopt},
                                             zavik::core::PathEnv{settings, package, env}, scope);
                answer(page, std::move(result));
            });
        }
        for (auto& t : callers) t.join();
    }
    report(("read " + std::to_string(calls) + " x " + std::to_string(mib) + " MiB (" + std::to_string(failed.load()) +
            " refused)")
               .c_str(),
           before);
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string row = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    const int mib = argc > 3 ? std::atoi(argv[3]) : 0;
    // A budget of another size, in MiB, as a deployment would set it.
    if (const char* budget = std::getenv("BUDGET_MIB")) {
        zavik::base::client_budget().set_capacity(std::strtoull(budget, nullptr, 10) << 20);
    }
    if (row == "flood" && n > 0) {
        flood(n);
    } else if (row == "run" && n > 0 && mib > 0) {
        runs(n, mib);
    } else if (row == "read" && n > 0 && mib > 0) {
        reads(n, mib);
    } else {
        std::fprintf(stderr, "usage: %s flood N | run N MiB | read N MiB\n", argv[0]);
        return 2;
    }
    return 0;
}
