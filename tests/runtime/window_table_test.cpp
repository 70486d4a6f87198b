// The window getters and commands, through the dispatcher, on the headless
// toolkit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;
namespace tk = platform::toolkit;

// Edits the toolkit attributes of a test request before the window exists, so a test can start
// from a given state without sending commands first.
WindowRequest request_with(std::function<void(tk::WindowAttributes&)> edit, std::string label = "main") {
    auto request = testing::test_request(std::move(label));
    edit(request.window_builder.attributes);
    return request;
}

TEST(WindowQueries, GettersAnswerTheWindowsState) {
    Harness h;
    // Added beside the monitor that the loop starts with, `headless-0`, and placed directly to the
    // right of its 1920 pixels.
    h.loop->monitors().push_back({.name = "second", .size = {1280, 1024}, .position = {1920, 0}, .scale_factor = 2.0});
    auto created = create_window_on_loop_thread(h.runtime, request_with([](tk::WindowAttributes& a) {
        a.title = "Queries";
        // At a scale factor of 1.0 logical and physical units coincide, so the getters below
        // return these same numbers as pixels.
        a.inner_size = tk::LogicalSize{640, 480};
        a.position = tk::LogicalPosition{-8, 30};
        a.maximizable = false;
        a.closable = false;
        // The headless toolkit just records fullscreen: the sizes and positions expected below are
        // still those of a framed window.
        a.fullscreen = true;
        a.theme = tk::Theme::Dark;
    }));
    ASSERT_TRUE(created);
    auto d = created->dispatcher;
    // The getters are called from a worker, so each question goes through the loop and back.
    h.run_worker([&] {
        EXPECT_EQ(*d.get_title(), "Queries");
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{640, 480}));
        // The width is 640 + 2 + 2 = 644 and the height 480 + 20 + 2 = 502, so there is a 2 px
        // border at the bottom too.
        EXPECT_EQ(*d.get_outer_size(), (PhysicalSize{644, 502}));  // the headless frame: 2 px sides, 20 px title
        EXPECT_EQ(*d.get_outer_position(), (PhysicalPosition{-8, 30}));
        // The client area starts inside the frame: -8 + 2 = -6 across and 30 + 20 = 50 down.
        EXPECT_EQ(*d.get_inner_position(), (PhysicalPosition{-6, 50}));
        EXPECT_EQ(*d.get_scale_factor(), 1.0);
        EXPECT_EQ(*d.get_is_fullscreen(), true);
        EXPECT_EQ(*d.get_is_minimized(), false);
        EXPECT_EQ(*d.get_is_maximized(), false);
        EXPECT_EQ(*d.get_is_focused(), true);
        EXPECT_EQ(*d.get_is_decorated(), true);
        EXPECT_EQ(*d.get_is_resizable(), true);
        EXPECT_EQ(*d.get_is_maximizable(), false);
        EXPECT_EQ(*d.get_is_minimizable(), true);
        EXPECT_EQ(*d.get_is_closable(), false);
        EXPECT_EQ(*d.get_is_visible(), true);
        EXPECT_EQ(*d.get_theme(), config::WindowTheme::Dark);
        EXPECT_EQ(d.get_native_window_handle()->window, h.native(d.window_id()));
        auto current = d.get_current_monitor();
        // There are two layers to check: whether the question was answered, and whether a monitor
        // was found.
        ASSERT_TRUE(current && *current);
        EXPECT_EQ((*current)->name, "headless-0");
        auto primary = d.get_primary_monitor();
        ASSERT_TRUE(primary && *primary);
        EXPECT_EQ((*primary)->size, (PhysicalSize{1920, 1080}));
        auto all = d.get_available_monitors();
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 2u);
        // Monitors are listed in the loop's own order, so the one added above has index 1.
        EXPECT_EQ((*all)[1], (Monitor{"second", {1280, 1024}, {1920, 0}, 2.0}));
    });
}

TEST(WindowQueries, InnerPositionOfAnUnmappedWindowIsTheLoopsError) {
    Harness h;
    auto main = h.create();
    // `mapped` is cleared on the loop thread, by a callback registered ahead of the worker that
    // asks.
    h.runtime.start_callbacks.push_back([&](auto&) { h.window_of(main).state().mapped = false; });
    h.run_worker([&] {
        auto inner = main.dispatcher.get_inner_position();
        ASSERT_FALSE(inner);
        // The question did reach the loop; the toolkit's refusal is reported under the same kind
        // of error as a closed loop. A caller cannot tell the two apart by kind.
        EXPECT_TRUE(inner.error().is<RuntimeError::FailedToSendMessage>());
        // The outer position does not depend on the window being mapped, so it still answers.
        EXPECT_TRUE(main.dispatcher.get_outer_position());
    });
}

TEST(WindowQueries, CurrentMonitorIsTheLargestOverlapOrTheNearest) {
    Harness h;
    auto& monitors = h.loop->monitors();
    // The default monitor is removed so that just these two compete. `main` is listed second, so
    // simply answering with the first entry would fail.
    monitors.clear();
    monitors.push_back({.name = "left", .size = {1280, 1024}, .position = {-1280, 0}});
    monitors.push_back({.name = "main", .size = {1920, 1080}, .position = {0, 0}});
    auto main = h.create();
    h.run_worker([&] {
        // Both monitors contain the frame's full height in the first two cases, so widths decide.
        // At x = -300 the frame covers 300 px of `left` and 504 of `main`; at -600 it covers 600
        // and 204. The last two positions overlap neither monitor, and the distance decides.
        struct Case {
            PhysicalPosition at;
            const char* monitor;
        };
        // An 804x622 frame.
        for (auto [at, monitor] : {Case{{-300, 10}, "main"},      // more of it on main
                                   Case{{-600, 10}, "left"},      // more of it on left
                                   Case{{-5000, 200}, "left"},    // off to the left: nearest
                                   Case{{4000, 5000}, "main"}}) {  // off to the bottom right
            // Moving the one window from case to case is enough, because the monitor is worked out
            // from its present position.
            ASSERT_TRUE(main.dispatcher.set_position(at));
            auto current = main.dispatcher.get_current_monitor();
            ASSERT_TRUE(current && *current);
            EXPECT_EQ((*current)->name, monitor) << at.x << "," << at.y;
        }
    });
}

TEST(WindowQueries, UnreadableMonitorScaleCountsAsOne) {
    Harness h;
    // A scale of 0 cannot convert between logical and physical units, so it is reported as 1.0
    // instead of being passed on.
    h.loop->monitors().front().scale_factor = 0;
    auto main = h.create();
    h.run_worker([&] { EXPECT_EQ((*main.dispatcher.get_primary_monitor())->scale_factor, 1.0); });
}

TEST(WindowQueries, AGoneWindowFailsGettersAndIgnoresCommands) {
    Harness h;
    auto main = h.create();
    // The second window keeps the loop running after `main` is closed; without it the getters
    // would meet a closed loop and a different error.
    auto keeper = h.create("keeper");
    h.run_worker([&] {
        ASSERT_TRUE(main.dispatcher.close());
        h.on_loop([] {});  // the close has been taken
        auto d = main.dispatcher;
        // The list of monitors does not depend on one window, yet it is asked through this
        // window's dispatcher and fails with the others.
        for (auto error : {d.get_title().error(), d.get_is_focused().error(), d.get_current_monitor().error(),
                           d.get_available_monitors().error(), d.get_native_window_handle().error()}) {
            EXPECT_TRUE(error.is<RuntimeError::FailedToReceiveMessage>()) << error.debug();
        }
        // A command reports whether it could be sent, not whether it had an effect, so it succeeds
        // even for a window that is gone.
        EXPECT_TRUE(d.set_title("ignored"));
        EXPECT_TRUE(d.maximize());
        EXPECT_TRUE(d.set_size(Size{PhysicalSize{1, 1}}));
        // The remaining window still answers, and the title sent to the closed one has not landed
        // on it.
        EXPECT_EQ(*keeper.dispatcher.get_title(), "");
    });
}

// Each command, sent from a worker, and what it left in the window.
TEST(WindowCommands, EachCommandReachesTheWindow) {
    Harness h;
    auto main = h.create();
    auto other = h.create("other");
    const auto& d = main.dispatcher;
    using State = platform::toolkit::headless::WindowState;
    // `send` runs on the worker and issues the command; `holds` runs on the loop thread and
    // inspects the window's state afterwards.
    struct Case {
        const char* name;
        std::function<std::expected<void, RuntimeError>()> send;
        std::function<bool(const State&)> holds;
    };
    // The rows share one window and run in order, so state carries over: `unmaximize` needs the
    // `maximize` before it. The cursor row needs the earlier `set_decorations` and `set_position`:
    // -10.4 and 20.6 were rounded to -10 and 21, and with no frame the cursor lands at (-5, 27). A
    // logical size, by contrast, is kept unrounded. Inserting or moving a row can break later
    // ones.
    std::vector<Case> cases = {
        {"set_resizable", [&] { return d.set_resizable(false); }, [](const State& s) { return !s.attributes.resizable; }},
        {"set_maximizable", [&] { return d.set_maximizable(false); },
         [](const State& s) { return !s.attributes.maximizable; }},
        {"set_minimizable", [&] { return d.set_minimizable(false); },
         [](const State& s) { return !s.attributes.minimizable; }},
        {"set_closable", [&] { return d.set_closable(false); }, [](const State& s) { return !s.attributes.closable; }},
        {"set_title empty", [&] { return d.set_title(""); }, [](const State& s) { return s.attributes.title.empty(); }},
        {"maximize", [&] { return d.maximize(); }, [](const State& s) { return s.attributes.maximized; }},
        {"unmaximize", [&] { return d.unmaximize(); }, [](const State& s) { return !s.attributes.maximized; }},
        {"minimize", [&] { return d.minimize(); }, [](const State& s) { return s.minimized; }},
        {"unminimize", [&] { return d.unminimize(); }, [](const State& s) { return !s.minimized; }},
        {"hide", [&] { return d.hide(); }, [](const State& s) { return !s.attributes.visible; }},
        {"show", [&] { return d.show(); }, [](const State& s) { return s.attributes.visible; }},
        {"set_decorations", [&] { return d.set_decorations(false); },
         [](const State& s) { return !s.attributes.decorations; }},
        {"set_always_on_top", [&] { return d.set_always_on_top(true); },
         [](const State& s) { return s.attributes.always_on_top; }},
        {"set_content_protected", [&] { return d.set_content_protected(true); },
         [](const State& s) { return s.attributes.content_protected; }},
        {"set_fullscreen", [&] { return d.set_fullscreen(true); }, [](const State& s) { return s.attributes.fullscreen; }},
        {"set_skip_taskbar", [&] { return d.set_skip_taskbar(true); },
         [](const State& s) { return s.attributes.skip_taskbar; }},
        {"set_size logical", [&] { return d.set_size(Size{LogicalSize{300.4, 200.6}}); },
         [](const State& s) { return *s.attributes.inner_size == tk::LogicalSize{300.4, 200.6}; }},
        {"set_position logical", [&] { return d.set_position(Position{LogicalPosition{-10.4, 20.6}}); },
         [](const State& s) { return s.outer_position == tk::PixelPosition{-10, 21}; }},
        {"set_icon", [&] { return d.set_icon(config::WindowIcon{std::vector<std::uint8_t>(16, 0xff), 2, 2}); },
         [](const State& s) { return s.attributes.icon && s.attributes.icon->width == 2; }},
        {"set_cursor_grab", [&] { return d.set_cursor_grab(true); }, [](const State& s) { return s.cursor_grabbed; }},
        {"set_cursor_visible", [&] { return d.set_cursor_visible(false); },
         [](const State& s) { return !s.cursor_visible; }},
        {"set_cursor_icon", [&] { return d.set_cursor_icon(CursorShape::NwseResize); },
         [](const State& s) { return s.cursor_icon == CursorShape::NwseResize; }},
        {"set_cursor_position relative to the client area",
         [&] { return d.set_cursor_position(Position{PhysicalPosition{5, 6}}); },
         // Undecorated by now: the client area starts at the outer corner.
         [](const State& s) { return s.cursor_position == tk::PixelPosition{-10 + 5, 21 + 6}; }},
        {"set_ignore_cursor_events", [&] { return d.set_ignore_cursor_events(true); },
         [](const State& s) { return s.ignore_cursor_events; }},
        {"start_dragging", [&] { return d.start_dragging(); }, [](const State& s) { return s.drags == 1; }},
        {"request_repaint", [&] { return d.request_repaint(); }, [](const State& s) { return s.redraws >= 2; }},
    };
    h.run_worker([&] {
        for (const auto& c : cases) {
            // Stops at the first command that cannot be sent, since later rows build on the state
            // left by earlier ones.
            ASSERT_TRUE(c.send()) << c.name;
            bool holds = false;
            // The closure is queued behind the command, so by the time it runs the command has
            // been carried out.
            h.on_loop([&] { holds = c.holds(h.window_of(main).state()); });
            EXPECT_TRUE(holds) << c.name;
        }
        // The other window saw none of it.
        EXPECT_EQ(*other.dispatcher.get_is_maximizable(), true);
    });
}

// Centring uses the window's inner size, without the frame, and adds the monitor's origin.
TEST(WindowCommands, CentreArithmetic) {
    struct Case {
        const char* name;
        tk::Monitor monitor;
        tk::LogicalSize inner;
        PhysicalPosition expected;
    };
    // In the first row (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240. With a negative origin,
    // -1280 + (1280 - 800) / 2 = -1040 and -200 + (1024 - 600) / 2 = 12. In the last row the
    // window is larger than the monitor, so the halves are negative: -1280 - 110 = -1390 and 0 -
    // 38 = -38.
    std::vector<Case> cases = {
        {"plain", {.size = {1920, 1080}, .position = {0, 0}}, {800, 600}, {560, 240}},
        {"negative origin", {.size = {1280, 1024}, .position = {-1280, -200}}, {800, 600}, {-1040, 12}},
        // (1920 - 2501) / 2 = -290.5, truncated toward zero.
        {"larger than the monitor", {.size = {1920, 1080}, .position = {0, 0}}, {2501, 1201}, {-290, -60}},
        {"larger, negative origin", {.size = {1280, 1024}, .position = {-1280, 0}}, {1500, 1100}, {-1390, -38}},
    };
    for (const auto& c : cases) {
        Harness h;
        // Replaces the whole list before the window is created, so the case's monitor is the
        // single candidate.
        h.loop->monitors() = {c.monitor};
        auto main = h.create();
        h.run_worker([&] {
            ASSERT_TRUE(main.dispatcher.set_size(Size{LogicalSize{c.inner.width, c.inner.height}}));
            // The window first moves to the monitor's origin, so the result cannot come from where
            // it happened to be created.
            ASSERT_TRUE(main.dispatcher.set_position(Position{PhysicalPosition{c.monitor.position.x, c.monitor.position.y}}));
            ASSERT_TRUE(main.dispatcher.center());
            EXPECT_EQ(*main.dispatcher.get_outer_position(), c.expected) << c.name;
        });
    }
}

TEST(WindowCommands, CentreSizeAndPositionLeaveTheMaximisedState) {
    Harness h;
    auto main = h.create();
    const auto& d = main.dispatcher;
    h.run_worker([&] {
        // Centring a maximised window uses the size it has while maximised.
        ASSERT_TRUE(d.set_size(Size{PhysicalSize{1000, 800}}));
        // The headless toolkit keeps the size at 1000x800 when maximised, which gives (1920 -
        // 1000) / 2 = 460 and (1080 - 800) / 2 = 140 below.
        ASSERT_TRUE(d.maximize());
        ASSERT_TRUE(d.center());
        EXPECT_FALSE(*d.get_is_maximized());
        EXPECT_EQ(*d.get_outer_position(), (PhysicalPosition{460, 140}));
        // Wrapping both lambdas in `std::function` gives them one type, which the braced list
        // needs to be looped over.
        for (auto command : {std::function([&] { return d.set_size(Size{PhysicalSize{500, 400}}); }),
                             std::function([&] { return d.set_position(Position{PhysicalPosition{1, 2}}); })}) {
            // Maximised afresh in each round, because the command of the round before has cleared
            // the state.
            ASSERT_TRUE(d.maximize());
            ASSERT_TRUE(command());
            EXPECT_FALSE(*d.get_is_maximized());
        }
    });
}

TEST(WindowCommands, SizeBoundsApplyAtOnce) {
    Harness h;
    auto main = h.create();
    const auto& d = main.dispatcher;
    h.run_worker([&] {
        // A bound does not wait for the next resize: 800 is below 1000 and 600 below 700, so both
        // sides grow at once.
        ASSERT_TRUE(d.set_min_size(Size{PhysicalSize{1000, 700}}));
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{1000, 700}));  // grown from 800x600
        // Lifting a bound does not restore the earlier size. The minimum also has to go before the
        // next step, as a maximum width of 900 would contradict a minimum of 1000.
        ASSERT_TRUE(d.set_min_size(std::nullopt));
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{1000, 700}));  // unchanged
        ASSERT_TRUE(d.set_max_size(Size{LogicalSize{900, 650}}));
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{900, 650}));
        // A size beyond the bound is cut down to it, not refused, so the command still succeeds.
        ASSERT_TRUE(d.set_size(Size{PhysicalSize{2000, 2000}}));
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{900, 650}));
        ASSERT_TRUE(d.set_max_size(std::nullopt));
        // The size is sent again because the earlier request for 2000x2000 was cut to 900x650, and
        // that is the size the window holds.
        ASSERT_TRUE(d.set_size(Size{PhysicalSize{2000, 2000}}));
        EXPECT_EQ(*d.get_inner_size(), (PhysicalSize{2000, 2000}));
    });
}

TEST(WindowCommands, AttentionIsRequestedOnlyOfABackgroundWindow) {
    Harness h;
    auto main = h.create();
    auto other = h.create("other");
    h.run_worker([&] {
        // Focus is set explicitly, so the test does not rest on which of the two windows got it at
        // creation.
        ASSERT_TRUE(main.dispatcher.set_focus());
        // Asking for attention on the focused window succeeds as a command but leaves its request
        // count at 0.
        ASSERT_TRUE(main.dispatcher.request_user_attention(UserAttentionType::Critical));
        ASSERT_TRUE(other.dispatcher.request_user_attention(UserAttentionType::Informational));
        h.on_loop([&] {
            EXPECT_EQ(h.window_of(main).state().attention_requests, 0);
            EXPECT_EQ(h.window_of(other).state().attention, UserAttentionType::Informational);
        });
        // An empty value withdraws the request made just before.
        ASSERT_TRUE(other.dispatcher.request_user_attention(std::nullopt));
        h.on_loop([&] { EXPECT_EQ(h.window_of(other).state().attention, std::nullopt); });
        // Asking for attention must not move the focus to the window.
        EXPECT_FALSE(*other.dispatcher.get_is_focused());
    });
}

TEST(WindowCommands, FocusLeavesHiddenAndMinimisedWindowsAlone) {
    Harness h;
    auto main = h.create();
    auto other = h.create("other");
    h.run_worker([&] {
        // Giving the focus to `other` first means that `main` could gain it only through the calls
        // below.
        ASSERT_TRUE(other.dispatcher.set_focus());
        ASSERT_TRUE(main.dispatcher.minimize());
        ASSERT_TRUE(main.dispatcher.set_focus());
        EXPECT_FALSE(*main.dispatcher.get_is_focused());
        // Unminimised before it is hidden, so that the second refusal is due to being hidden
        // alone.
        ASSERT_TRUE(main.dispatcher.unminimize());
        ASSERT_TRUE(main.dispatcher.hide());
        ASSERT_TRUE(main.dispatcher.set_focus());
        EXPECT_FALSE(*main.dispatcher.get_is_focused());
        ASSERT_TRUE(main.dispatcher.show());
        ASSERT_TRUE(main.dispatcher.set_focus());
        EXPECT_TRUE(*main.dispatcher.get_is_focused());
        // Focus moves from one window to the other; they do not both hold it.
        EXPECT_FALSE(*other.dispatcher.get_is_focused());
    });
}

TEST(WindowCommands, RefusedCursorGrabIsDiscarded) {
    Harness h;
    auto main = h.create();
    // Makes the window turn down the grab that the worker asks for below.
    h.runtime.start_callbacks.push_back([&](auto&) { h.window_of(main).state().refuse_cursor_grab = true; });
    h.run_worker([&] {
        // The refusal happens on the loop after the command was taken, and it is not reported back
        // to the sender.
        EXPECT_TRUE(main.dispatcher.set_cursor_grab(true));
        EXPECT_TRUE(main.dispatcher.get_title());  // the loop goes on
    });
}

TEST(WindowCommands, MenuBarWithoutMenusAndMenuItemChanges) {
    Harness h;
    auto main = h.create();
    h.run_worker([&] {
        // Sends the raw window message through `deliver_loop_message`, with a menu item id of the
        // caller's choice.
        auto change = [&](std::uint16_t id) {
            return deliver_loop_message(h.context, LoopMessage(LoopMessage::ForWindow{
                                                       main.dispatcher.window_id(),
                                                       WindowMessage{WindowMessage::ChangeMenuItem{
                                                           id, MenuItemChange{MenuItemChange::Checked{true}}}}}));
        };
        // No menu-item map: nothing happens.
        EXPECT_TRUE(change(7));
        // Showing the menu bar of a window that has no menu is accepted and changes nothing, as
        // the question below confirms.
        ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::ForWindow{
                                                        main.dispatcher.window_id(),
                                                        WindowMessage{WindowMessage::ShowMenuBar{}}})));
        // The channel is a pair: the sending half moves into the message, and the worker waits on
        // the receiving half.
        auto shown = make_reply_channel<bool>();
        ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::ForWindow{
                                                        main.dispatcher.window_id(),
                                                        WindowMessage{WindowMessage::IsMenuBarShown{std::move(shown.first)}}})));
        // An answer has to arrive and be `false`; a channel closed without a reply would not
        // count.
        EXPECT_EQ(shown.second.recv(), false);
    });
}

TEST(WindowCommandsDeathTest, MenuItemMissingFromTheMapIsFatal) {
    // The block runs in a child process, so exiting with code 101 ends that process and not the
    // test program.
    EXPECT_EXIT(
        {
            Harness h;
            auto main = h.create();
            h.runtime.start_callbacks.push_back([&](auto&) {
                // An empty map is not the same as no map: without one the change is ignored, as in
                // the test above, but with one a missing id, here 3, ends the process. The mutable
                // borrow ends with this statement, before the message is delivered on the same
                // thread.
                h.context.windows->borrow_mut()->at(main.dispatcher.window_id()).menu_items.emplace();
                (void)deliver_loop_message(
                    h.context, LoopMessage(LoopMessage::ForWindow{
                                   main.dispatcher.window_id(),
                                   WindowMessage{WindowMessage::ChangeMenuItem{3, {MenuItemChange::Enabled{false}}}}}));
            });
            h.run();
        },
        ::testing::ExitedWithCode(101), "menu item not found");
}

}  // namespace
}  // namespace zavik::runtime
