// A running child's events on their way to its page while allocations fail,
// at each allocation of the way in turn: the process goes on, the page gets
// the child's end once, and the threads and room come back.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "base/thread_budget.hpp"
#include "config/allowed_commands.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/shell.hpp"
#include "platform/os/open_action.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::shell;

core::ShellAccessScope sh_scope() {
    std::ifstream file(std::string(ZAVIK_FIXTURES) + "/shell/test-scope.json");
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    for (auto at = json.find("@TEST_CHILD@"); at != std::string::npos; at = json.find("@TEST_CHILD@")) {
        json.replace(at, 12, "/bin/true");
    }
    auto commands = config::decode_allowed_commands(base::Json::parse(json));
    EXPECT_TRUE(commands) << commands.error();
    return core::build_shell_access_scope(config::AppSettings{}, config::AppPackageInfo{}, config::LaunchEnv{},
                                          std::move(*commands), std::nullopt,
                                          std::make_shared<platform::os::FakeOpenAction>());
}

// A page that takes every script without an allocation of its own, and may
// hold their evaluations as a stopped page does.
struct QuietPage {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> scripts;
    std::vector<platform::toolkit::EvaluationDone> held;
    bool hold = false;

    QuietPage() {
        scripts.reserve(256);
        held.reserve(256);
    }
    ScriptDelivery deliver() {
        return [this](std::string script, platform::toolkit::EvaluationDone done) {
            std::lock_guard lock(mutex);
            if (scripts.size() == scripts.capacity()) return false;
            scripts.push_back(std::move(script));
            if (hold) held.push_back(std::move(done));
            changed.notify_all();
            return true;
        };
    }
    std::size_t ends_locked() const {
        return static_cast<std::size_t>(std::count_if(scripts.begin(), scripts.end(), [](const std::string& s) {
            return s.find("\"Terminated\"") != std::string::npos;
        }));
    }
    // Waits for the child's end; then a moment more for a second one.
    std::size_t ends() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends_locked() > 0; });
        changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return ends_locked() > 1; });
        return ends_locked();
    }
    void release_held() {
        std::vector<platform::toolkit::EvaluationDone> finished;
        {
            std::lock_guard lock(mutex);
            finished.swap(held);
        }
    }
};

// The books, once what was started has settled.
struct Books {
    std::size_t threads = base::client_threads().taken();
    std::uint64_t reserved = base::client_budget().reserved();

    void expect_settled(long n) const {
        for (int i = 0; i < 1000 && (base::client_threads().taken() != threads ||
                                     base::client_budget().reserved() != reserved);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(base::client_threads().taken(), threads) << "allocation " << n;
        EXPECT_EQ(base::client_budget().reserved(), reserved) << "allocation " << n;
    }
};

}  // namespace

// From the call to the page's last script: "execute" either fails with its
// text, or the child runs and its end reaches the page once.
TEST(AllocationFailure, AChildsEventsReachItsPageWhateverAllocationFails) {
    const core::ShellAccessScope scope = sh_scope();
    const config::AppSettings settings;
    std::size_t ran = 0;
    for (long n = 1;; ++n) {
        const Books books;
        QuietPage page;
        const ShellContext context{scope, settings, page.deliver()};
        const std::size_t refused = alloc_failure::refused();
        const Cmd cmd = Execute{"sh", ExecuteArgs{std::vector<std::string>{"-c", "echo a; echo b >&2"}}, 1, {}};
        std::expected<base::Json, core::ChainedError> pid = base::Json();
        {
            alloc_failure::FailAllocationNumber guard(n);
            try {
                pid = shell_cmd_run(cmd, context);
            } catch (const std::bad_alloc&) {
                pid = std::unexpected(core::ChainedError("thrown"));  // before anything was started
            }
            if (pid) {
                ++ran;
                EXPECT_EQ(page.ends(), 1u) << "allocation " << n;
            }
        }
        books.expect_settled(n);
        if (pid && alloc_failure::refused() == refused) break;  // past the last allocation of the way
        ASSERT_LT(n, 5000);
    }
    EXPECT_GT(ran, 1u);
}

// The end waits behind a script the stopped page holds; the page runs it
// while an allocation fails on the way of the end.
TEST(AllocationFailure, AnEndThatWaitsForItsPageIsSentWhateverAllocationFails) {
    const core::ShellAccessScope scope = sh_scope();
    const config::AppSettings settings;
    // The task runtime is made at start-up, before any page runs.
    ASSERT_TRUE(core::start_task([] {}));
    for (long n = 1;; ++n) {
        const Books books;
        QuietPage page;
        page.hold = true;
        ShellContext context{scope, settings, page.deliver()};
        context.limits.scripts_in_flight = 1;
        auto pid = shell_cmd_run(Execute{"sh", ExecuteArgs{std::vector<std::string>{"-c", "echo a"}}, 1, {}}, context);
        ASSERT_TRUE(pid) << pid.error().render();
        // The line is held; the end waits in the flight once the child is gone.
        {
            std::unique_lock lock(page.mutex);
            ASSERT_TRUE(page.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !page.scripts.empty(); }));
        }
        for (int i = 0; i < 1000 && base::client_threads().taken() != books.threads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::size_t refused = alloc_failure::refused();
        {
            std::lock_guard lock(page.mutex);
            page.hold = false;
        }
        {
            alloc_failure::FailAllocationNumber guard(n);
            page.release_held();
            EXPECT_EQ(page.ends(), 1u) << "allocation " << n;
        }
        books.expect_settled(n);
        if (alloc_failure::refused() == refused) break;
        ASSERT_LT(n, 1000);
    }
}
