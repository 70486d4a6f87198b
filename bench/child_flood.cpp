// What a child that writes without end makes the client hold, and how fast
// its lines reach a page that keeps up. Three rows, each timed in C++:
//   endless-line  a child writing one line without end (tr '\0' a </dev/zero),
//                 read through the child-process layer by a consumer that
//                 keeps up: the peak resident size it adds, bytes per second;
//   slow-page     `yes` through the shell module into a page that spends
//                 0.5 ms on each event: resident size before and after, the
//                 most scripts waiting for the page;
//   fast-page     `yes | head` through the shell module into a page that
//                 runs each script at once: lines per second.
// The page is a thread that takes the scripts as a webview would.
//
//   ./build/bench/bench_child_flood [seconds]      (per row, default 10)
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/resident_size.hpp"
#include "config/allowed_commands.hpp"
#include "config/settings.hpp"
#include "core/endpoints/shell.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/services/child_process.hpp"

namespace {

namespace services = zavik::core::services;
namespace shell = zavik::core::endpoints::shell;
using Clock = std::chrono::steady_clock;
using zavik::base::Json;

long peak_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

using zavik::bench::resident_kib;

void endless_line(double seconds) {
    services::ChildCommand command("/bin/sh");
    command.args = {"-c", "exec tr '\\0' a </dev/zero"};
    const long before = peak_kib();
    auto spawned = services::spawn_child(command);
    if (!spawned) {
        std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message().c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
    bool killed = false;
    while (auto event = spawned->events.receive()) {
        if (const auto* line = std::get_if<services::CommandStdout>(&*event)) bytes += line->line.size();
        ++events;
        if (!killed && Clock::now() - start > std::chrono::duration<double>(seconds)) {
            (void)services::ChildHandle::kill(spawned->handle);
            killed = true;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("endless-line: %.0f MiB in %.1f s (%.0f MiB/s), %llu events, peak resident +%ld MiB\n",
                static_cast<double>(bytes) / (1 << 20), elapsed, static_cast<double>(bytes) / (1 << 20) / elapsed,
                static_cast<unsigned long long>(events), (peak_kib() - before) / 1024);
}

// Takes scripts as a webview does: one after the other, each after `cost`.
struct FakePage {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<zavik::platform::toolkit::EvaluationDone> waiting;
    std::size_t most_waiting = 0;
    std::uint64_t run = 0;
    bool terminated = false;
    bool stop = false;
    std::chrono::microseconds cost;
    std::thread thread;

    explicit FakePage(std::chrono::microseconds c) : cost(c) {
        thread = std::thread([this] {
            std::unique_lock lock(mutex);
            for (;;) {
                ready.wait(lock, [&] { return stop || !waiting.empty(); });
                if (waiting.empty()) return;
                auto done = std::move(waiting.front());
                waiting.pop_front();
                lock.unlock();
                if (cost.count() > 0) {
                    const auto until = Clock::now() + cost;
                    while (Clock::now() < until) {
                    }
                }
                done.finish();
                lock.lock();
                ++run;
            }
        });
    }
    ~FakePage() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        ready.notify_all();
        thread.join();
    }
    shell::ScriptDelivery deliver() {
        return [this](std::string script, zavik::platform::toolkit::EvaluationDone done) {
            std::lock_guard lock(mutex);
            if (script.find("\"Terminated\"") != std::string::npos) terminated = true;
            waiting.push_back(std::move(done));
            most_waiting = std::max(most_waiting, waiting.size());
            ready.notify_all();
            return true;
        };
    }
};

zavik::core::ShellAccessScope sh_scope() {
    auto commands = zavik::config::decode_allowed_commands(Json::parse(R"({"sh": {"cmd": "/bin/sh", "args": true}})"));
    return zavik::core::build_shell_access_scope(zavik::config::AppSettings{}, zavik::config::AppPackageInfo{},
                                                 zavik::config::LaunchEnv{}, std::move(*commands), std::nullopt);
}

void slow_page(double seconds) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    FakePage page(std::chrono::microseconds(500));
    shell::ShellContext context{scope, settings, page.deliver()};
    const long before = resident_kib();
    auto pid = shell::shell_cmd_run(shell::Execute{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", "exec yes"}}, 1, {}},
                                    context);
    if (!pid) std::exit(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = resident_kib();
    std::uint64_t run = 0;
    {
        std::lock_guard lock(page.mutex);
        run = page.run;
    }
    (void)shell::shell_cmd_run(shell::KillChild{pid->get<std::uint32_t>()}, context);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(page.mutex);
        if (page.terminated) break;
    }
    std::lock_guard lock(page.mutex);
    std::printf("slow-page: resident %ld -> %ld MiB in %.0f s, %llu lines run, at most %zu scripts waiting\n",
                before / 1024, after / 1024, seconds, static_cast<unsigned long long>(run), page.most_waiting);
}

void fast_page(std::uint64_t lines) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    FakePage page(std::chrono::microseconds(0));
    shell::ShellContext context{scope, settings, page.deliver()};
    const auto start = Clock::now();
    auto pid = shell::shell_cmd_run(
        shell::Execute{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", "yes | head -n " + std::to_string(lines)}},
                       1, {}},
        context);
    if (!pid) std::exit(1);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(page.mutex);
        if (page.terminated && page.waiting.empty()) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("fast-page: %llu lines in %.2f s, %.0f lines/s\n", static_cast<unsigned long long>(lines), elapsed,
                static_cast<double>(lines) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    endless_line(seconds);
    slow_page(seconds);
    fast_page(300'000);
    return 0;
}
