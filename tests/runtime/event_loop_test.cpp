/*
 * Checks which lifecycle events the loop reports and in what order, from the start callbacks to
 * the exit status, and how answers to close and exit events steer it. Tests act from a start
 * callback, with simulated native events and posted jobs; since posted jobs run in turn, nesting
 * them fixes what has happened before each step. Results are read after h.run() returns, from
 * h.log or from captured variables. An optional handler given to h.run plays the application.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "runtime/close_exit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;
using ::testing::ElementsAre;

TEST(EventLoop, StartCallbacksRunBeforeLoopStartedAndLastCloseExitsWithZero) {
    Harness h;
    auto main = h.create();
    h.runtime.start_callbacks.push_back([&](platform::toolkit::WindowTarget&) {
        h.log.push_back("start-callback");
        // The request is made before the loop has started, yet its event is reported after
        // LoopStarted. Unlike the dispatcher's close, it asks first, which is why CloseRequested
        // is in the log.
        h.loop->simulate_close_request(h.native(main.dispatcher.window_id()));
    });
    h.run();
    EXPECT_THAT(h.log, ElementsAre("start-callback", "LoopStarted", "WindowChanged:main:CloseRequested",
                                   "WindowChanged:main:Destroyed", "LastWindowClosed", "LoopEnded", "exit:0"));
}

TEST(EventLoop, ClosingOneOfTwoWindowsKeepsTheLoopRunning) {
    Harness h;
    auto first = h.create("first");
    auto second = h.create("second");
    h.runtime.start_callbacks.push_back([&](auto&) {
        ASSERT_TRUE(first.dispatcher.close());
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
            // Queued behind the first close, so this entry proves that the loop went on after that
            // window was destroyed.
            h.log.push_back("between");
            ASSERT_TRUE(second.dispatcher.close());
        }}));
    });
    h.run();
    // A closed window leaves without a close request; only the last reports LastWindowClosed.
    EXPECT_THAT(h.log, ElementsAre("LoopStarted", "WindowChanged:first:Destroyed", "between",
                                   "WindowChanged:second:Destroyed", "LastWindowClosed", "LoopEnded", "exit:0"));
}

// Each case: the values that one listener sends in turn, what the
// application sends, and whether the window is still open afterwards.
struct CloseCase {
    // True asks to keep the window open, false lets it close; an empty list registers no listener.
    std::vector<bool> listener_values;
    // Without a value the application sends nothing.
    std::optional<bool> app_value;
    // Judged by whether the window still answers a title request.
    bool stays_open;
};

class CloseDecision : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDecision, FirstPreventValueDecides) {
    const auto& param = GetParam();
    Harness h;
    auto main = h.create();
    auto keeper = h.create("keeper");  // keeps the loop alive when main closes
    if (!param.listener_values.empty()) {
        // The values are copied into the listener, which runs later, on the loop.
        main.dispatcher.add_window_listener([values = param.listener_values](const WindowStateEvent& event) {
            if (const auto* close = event.get_if<WindowStateEvent::CloseRequested>()) {
                // All values go into the same signal, and only the first one counts.
                for (bool value : values) {
                    close->signal_tx.send(value);
                }
            }
        });
    }
    std::optional<bool> open_after;
    h.runtime.start_callbacks.push_back([&](auto&) {
        // Registrations are queued: ask for the close after they are in.
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
            h.loop->simulate_close_request(h.native(main.dispatcher.window_id()));
            (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
                // This second job is queued after the close request, so the decision has been made
                // when it looks.
                open_after = main.dispatcher.get_title().has_value();
                // The keeper is still open, so the loop needs an explicit quit. The status is not
                // checked here.
                h.loop->quit(7);
            }}));
        }}));
    });
    h.run([&](const AppLifecycleEvent& event) {
        if (const auto* changed = event.get_if<AppLifecycleEvent::WindowChanged>()) {
            // The application sends its value after the listeners have sent theirs.
            if (const auto* close = changed->event.get_if<WindowStateEvent::CloseRequested>(); close && param.app_value) {
                close->signal_tx.send(*param.app_value);
            }
        }
    });
    ASSERT_TRUE(open_after.has_value());
    EXPECT_EQ(*open_after, param.stays_open);
}

// With {false, true} the first value is false, so the window closes despite the later true. In the
// last case the listener's false precedes the application's true, and the window closes too.
INSTANTIATE_TEST_SUITE_P(Cases, CloseDecision,
                         ::testing::Values(CloseCase{{}, std::nullopt, false}, CloseCase{{true}, std::nullopt, true},
                                           CloseCase{{false, true}, std::nullopt, false},
                                           CloseCase{{}, true, true}, CloseCase{{false}, true, false}));

TEST(EventLoop, PreventedExitKeepsRunningAndReportsAgainForALaterWindow) {
    Harness h;
    auto main = h.create();
    int last_closed = 0;
    h.runtime.start_callbacks.push_back([&](auto&) { ASSERT_TRUE(main.dispatcher.close()); });
    h.run([&](const AppLifecycleEvent& event) {
        if (const auto* last = event.get_if<AppLifecycleEvent::LastWindowClosed>()) {
            // Only the first report is answered with a prevent. The second goes unanswered, so the
            // loop ends with status 0.
            if (++last_closed == 1) {
                last->exit_tx.send(ExitPrevent{});
                // A window made after the prevented exit, then closed again.
                auto later = queue_window_creation(h.context, testing::test_request("later"));
                // Creating and closing a window from inside the handler works because the loop is
                // still running; its close brings the second report.
                ASSERT_TRUE(later);
                ASSERT_TRUE(later->dispatcher.close());
            }
        }
    });
    EXPECT_EQ(last_closed, 2);
    EXPECT_EQ(h.status, 0);
    EXPECT_THAT(h.log, ::testing::Contains("WindowChanged:later:Destroyed"));
}

TEST(EventLoop, FocusNoticesReachListenersOnlyForKnownWindows) {
    Harness h;
    auto main = h.create();
    std::vector<bool> seen;
    main.dispatcher.add_window_listener([&](const WindowStateEvent& event) {
        if (const auto* focus = event.get_if<WindowStateEvent::Focus>()) {
            seen.push_back(focus->focused);
        }
    });
    h.runtime.start_callbacks.push_back([&](auto&) {
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
            // Fetched before the close is queued; the pointer is used again below, while the
            // window still exists.
            auto* webview = h.loop->webview(h.native(main.dispatcher.window_id()));
            webview->simulate_focus(true);
            webview->simulate_focus(false);
            ASSERT_TRUE(main.dispatcher.close());
            // Queued behind the close: the window is gone when it arrives.
            webview->simulate_focus(true);
        }}));
    });
    h.run();
    EXPECT_THAT(seen, ElementsAre(true, false));
    // The application sees the same two notices as the listener, so the third was dropped for
    // both.
    EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "WindowChanged:main:Focus"), 2);
}

TEST(EventLoop, ResizeReportsTheWindowsCurrentSize) {
    Harness h;
    auto main = h.create();
    std::optional<PhysicalSize> reported;
    main.dispatcher.add_window_listener([&](const WindowStateEvent& event) {
        if (const auto* resize = event.get_if<WindowStateEvent::Resize>()) {
            reported = resize->size;
        }
    });
    h.runtime.start_callbacks.push_back([&](auto&) {
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
            auto native = h.native(main.dispatcher.window_id());
            // The event claims 1 by 1, but the window itself was not resized. The listener must
            // get the size asked of the window, 800 by 600.
            h.loop->simulate_window_event(
                {.window = native, .kind = platform::toolkit::WindowEventKind::Resized, .size = {1, 1}});
            (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] { h.loop->quit(0); }}));
        }}));
    });
    h.run();
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported, (PhysicalSize{800, 600}));
}

TEST(EventLoop, HookThatConsumesEverythingHidesLoopStarted) {
    Harness h;
    // Returning true marks an event as consumed, so it goes no further, not even to the log.
    h.runtime.hooks.push_back([](auto&, auto&, auto&, auto&, auto&) { return true; });
    // There is no window whose closing could end the loop, so the quit is requested before the
    // run.
    h.loop->quit(3);
    h.run();
    // Either an empty log or the exit entry alone is accepted; what matters is that no lifecycle
    // event got through.
    EXPECT_TRUE(h.log.empty() || h.log == std::vector<std::string>{"exit:3"});
    EXPECT_EQ(h.status, 3);
}

}  // namespace
}  // namespace zavik::runtime
