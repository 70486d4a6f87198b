// Refusals and console lines while an allocation fails, each one on their
// way in turn: every refused call is answered, or counted in a told line,
// once memory is back; nothing is lost, and the books are back at 0.
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/page_notices.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/ipc_scope.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"
#include "tests/core/pages/notice_scripts.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using base::Json;

// What a round posted, and what was told of it.
struct Tally {
    std::uint64_t sent = 0;
    std::set<std::uint64_t> errors;

    // Every refused call answered once (or counted), every line told.
    void expect_all_told(const notices_test::Told& told, std::uint64_t lines) const {
        std::uint64_t answered = 0;
        for (std::uint64_t error : errors) answered += told.answered.contains(error) || told.in_range(error) ? 1 : 0;
        EXPECT_EQ(answered + told.console.size() + told.dropped, sent) << "answered " << answered << ", lines "
                                                                       << told.console.size() << " of " << lines
                                                                       << ", dropped " << told.dropped;
    }
};

}  // namespace

// Each allocation of a refusal's or a line's way failing in turn, with room
// for their script at once and without it (their ask queued until room
// comes back).
TEST(NoticeAllocationFailure, EachRefusalAndLineIsAnsweredOrToldOnceMemoryIsBack) {
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room at once" : "room later");
        base::MemoryBudget budget(64 << 20);
        budget.set_floor(1 << 20);
        std::vector<std::string> scripts;
        std::deque<std::move_only_function<void()>> jobs;
        auto notices = core::PageNotices::make(
            [&](core::ReplyWindowId, std::string script, platform::toolkit::EvaluationDone) {
                scripts.push_back(std::move(script));
                return true;
            },
            [&](std::move_only_function<void()> work) {
                jobs.push_back(std::move(work));
                return true;
            },
            &budget);
        auto run_jobs = [&] {
            while (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                job();
            }
        };
        scripts.reserve(1024);
        jobs.resize(64);
        jobs.clear();
        Tally tally;
        std::uint64_t lines = 0;
        std::size_t refused_before = alloc_failure::refused();
        for (long n = 1; n <= 80; ++n) {
            std::optional<base::Reservation> hog;
            if (!room) hog = budget.try_reserve_floor(budget.capacity() - budget.reserved());
            const std::uint64_t first = static_cast<std::uint64_t>(n) * 10;
            const std::string line = "a line of round " + std::to_string(n);
            {
                alloc_failure::FailAllocationNumber fail(n);
                for (std::uint64_t error = first; error < first + 3; ++error) notices->refuse(1, error, error, 100);
                notices->console(1, line);
                notices->refuse_text(1, first + 5, "another reason");
            }
            for (std::uint64_t error : {first, first + 1, first + 2, first + 5}) tally.errors.insert(error);
            tally.sent += 5;
            ++lines;
            hog.reset();
            run_jobs();
        }
        EXPECT_GT(alloc_failure::refused(), refused_before);
        const auto told = notices_test::Told::of(scripts);
        tally.expect_all_told(told, lines);
        EXPECT_EQ(notices->waiting(1), 0u);
        EXPECT_EQ(notices->dropped(1), 0u);
        notices.reset();
        EXPECT_EQ(budget.reserved(), 0u);
    }
}

namespace {

// A core on a running headless loop with one window whose share is full.
struct FullPage {
    runtime::testing::Harness h;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> window;

    FullPage() {
        config::GeneratedContext context = config::generated_context();
        auto builder = core::new_application_builder();
        builder.state->manage(core::ipc_scope_from_settings(context.settings));
        builder.state->manage(config::LaunchEnv{});
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(h.runtime, manager));
        auto request = runtime::testing::test_request("main");
        request.url = std::string(core::app_url(*manager->settings()).str());
        request.ipc_handler = core::make_ipc_handler(*app);
        window = *runtime::create_window_on_loop_thread(h.runtime, std::move(request));
        manager->insert_window(core::WindowHandle(*window, *app));
    }
    ~FullPage() { core::forget_page_share(window->dispatcher.window_id()); }

    platform::toolkit::headless::HeadlessWebview& page() {
        return *h.loop->webview(h.native(window->dispatcher.window_id()));
    }
};

}  // namespace

// Through the page's door: a refused call and a message that is not a call,
// while each allocation on their way fails in turn. Each is answered or told
// once memory is back, none is lost.
TEST(NoticeAllocationFailure, ACallRefusedAtTheDoorOrATextThatIsNoCallIsAnsweredOrTold) {
    FullPage full;
    full.h.run_worker([&] {
        auto& budget = base::client_budget();
        const auto share = core::page_share(full.window->dispatcher.window_id());
        std::vector<base::Reservation> held;
        for (std::uint64_t piece = 16 << 20; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve(piece, share)) held.push_back(std::move(*r));
        }
        const std::uint64_t reserved = budget.reserved();
        const std::size_t refused_before = alloc_failure::refused();
        Tally tally;
        std::uint64_t lines = 0;
        for (long n = 1; n <= 60; ++n) {
            const std::uint64_t error = static_cast<std::uint64_t>(n) * 2 + 1;
            const std::string call = Json{{"cmd", "x"},
                                          {"callback", error - 1},
                                          {"error", error},
                                          {"__zavikModule", "App"},
                                          {"__ZAVIK_INVOKE_KEY__", full.manager->invoke_key()},
                                          {"__ZAVIK_CALL__", error},
                                          {"message", {{"cmd", "getAppName"}, {"pad", std::string(100, 'p')}}}}
                                         .dump();
            const std::string not_a_call = "[1, 2, " + std::string(100, ' ') + "]";
            std::string escaped;
            full.h.on_loop([&] {
                std::string a = call;
                std::string b = not_a_call;
                auto& page = full.page();
                try {
                    alloc_failure::FailAllocationNumber fail(n);
                    page.simulate_ipc(std::move(a));
                    page.simulate_ipc(std::move(b));
                } catch (const std::exception& e) {
                    escaped = e.what();
                }
            });
            EXPECT_EQ(escaped, "") << "nothing leaves the page's message handler, at " << n;
            tally.errors.insert(error);
            tally.sent += 2;
            ++lines;
        }
        EXPECT_GT(alloc_failure::refused(), refused_before);
        // What was posted to the loop meanwhile has run.
        full.h.on_loop([] {});
        std::vector<std::string> scripts;
        full.h.on_loop([&] { scripts = full.page().scripts_run(); });
        tally.expect_all_told(notices_test::Told::of(scripts), lines);
        EXPECT_EQ(full.manager->notices().waiting(full.window->dispatcher.window_id()), 0u);
        EXPECT_EQ(budget.reserved(), reserved) << "nothing of the notices is held";
    });
}
