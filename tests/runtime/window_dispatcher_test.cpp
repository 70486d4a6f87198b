/*
 * Uses dispatchers from worker threads, from the loop thread itself and after the loop has ended.
 * From a worker, a getter sends its question to the loop and waits for the reply; on the loop
 * thread it has to be answered on the spot. Listener registrations and commands travel to the loop
 * as well, so their order in the queue decides which events a new listener sees. Once the loop is
 * closed, sending fails, and the tests tell that error from others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;

TEST(WindowDispatcher, ConcurrentGettersEachGetTheirOwnAnswer) {
    Harness h;
    auto main = h.create();
    auto other = h.create("other");
    // The state is changed in a start callback, hence on the loop thread that owns it, before the
    // worker's threads ask about it.
    h.runtime.start_callbacks.push_back([&](auto&) {
        h.window_of(main).state().attributes.title = "main title";
        h.window_of(other).state().attributes.visible = false;
    });
    // Atomic because four threads may count a wrong answer at the same moment.
    std::atomic<int> wrong{0};
    h.run_worker([&] {
        // Copies of one dispatcher, and another window's, asked at once.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t, d = main.dispatcher, o = other.dispatcher] {
                for (int i = 0; i < 200; ++i) {
                    // Threads 0 and 2 ask for the title, 1 and 3 for the visibility of both
                    // windows. The two windows differ in visibility, so a reply delivered to the
                    // wrong asker is counted.
                    if (t % 2 == 0) {
                        if (d.get_title() != std::expected<std::string, RuntimeError>("main title")) ++wrong;
                    } else {
                        if (d.get_is_visible() != std::expected<bool, RuntimeError>(true)) ++wrong;
                        if (o.get_is_visible() != std::expected<bool, RuntimeError>(false)) ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(wrong, 0);
}

TEST(WindowDispatcher, GettersOnTheLoopThreadAnswerAtOnce) {
    Harness h;
    auto main = h.create();
    std::optional<std::expected<PhysicalSize, RuntimeError>> size;
    std::optional<std::expected<std::vector<Monitor>, RuntimeError>> monitors;
    h.runtime.start_callbacks.push_back([&](auto&) {
        // Waiting for a reply here would hang: the loop cannot take the question while it is still
        // running this callback.
        size = main.dispatcher.get_inner_size();
        monitors = main.dispatcher.get_available_monitors();
        // A nested question from inside a loop-thread closure.
        (void)deliver_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
                                                  EXPECT_TRUE(main.dispatcher.get_is_focused());
                                                  (void)main.dispatcher.close();
                                              }}));
    });
    h.run();
    // The outer optional tells that the callback ran, the inner result that the getter succeeded.
    ASSERT_TRUE(size && *size);
    EXPECT_EQ(**size, (PhysicalSize{800, 600}));
    ASSERT_TRUE(monitors && *monitors);
    EXPECT_EQ((*monitors)->size(), 1u);
}

TEST(WindowDispatcher, ListenerAddedDuringAnEventSeesOnlyLaterOnes) {
    Harness h;
    auto main = h.create();
    int late_calls = 0;
    bool added = false;
    (void)main.dispatcher.add_window_listener([&](const WindowStateEvent& event) {
        // `added` keeps the second resize from registering another late listener, which would blur
        // the count.
        if (!added && event.is<WindowStateEvent::Resize>()) {
            added = true;
            (void)main.dispatcher.add_window_listener([&](const WindowStateEvent& e) {
                if (e.is<WindowStateEvent::Resize>()) ++late_calls;
            });
        }
    });
    namespace tk = platform::toolkit;
    auto resize = [&] {
        h.loop->simulate_window_event({.window = h.native(main.dispatcher.window_id()), .kind = tk::WindowEventKind::Resized});
    };
    auto post = [&](std::move_only_function<void()> job) {
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{std::move(job)}));
    };
    // Jobs run after the registration queued before them.
    h.runtime.start_callbacks.push_back([&](auto&) {
        // A posted job lines up behind what is already queued. The nesting thus lets the
        // registration made during the first resize be taken before the second resize is
        // simulated.
        post([&] {
            resize();
            post([&] {
                post([&] {
                    resize();
                    post([&] { (void)main.dispatcher.close(); });
                });
            });
        });
    });
    h.run();
    // Two resizes but one call: the first added the listener, the second reached it.
    EXPECT_EQ(late_calls, 1);
}

TEST(WindowDispatcher, AClosedLoopRefusesEverythingButRegistrationsStillAnswerIds) {
    Harness h;
    auto main = h.create();
    h.runtime.start_callbacks.push_back([&](auto&) { (void)main.dispatcher.close(); });
    h.run();
    // The test's own thread ran the loop, so another thread makes the calls, and they have to go
    // by way of the closed queue.
    std::thread([&] {
        auto first = main.dispatcher.add_menu_listener([](std::uint16_t) {});
        auto second = main.dispatcher.add_menu_listener([](std::uint16_t) {});
        // With the loop gone there is nobody there to number listeners, so the ids must come from
        // the caller's side.
        EXPECT_NE(first, second);
        // A closed loop gives a send error, whereas a window missing from a running loop gives a
        // receive error.
        EXPECT_TRUE(main.dispatcher.get_scale_factor().error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_TRUE(main.dispatcher.get_available_monitors().error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_TRUE(main.dispatcher.set_fullscreen(true).error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_TRUE(main.dispatcher.close().error().is<RuntimeError::FailedToSendMessage>());
    }).join();
}

TEST(WindowDispatcher, IconThatDoesNotConvertIsRefusedBeforeSending) {
    Harness h;
    auto main = h.create();
    h.run_worker([&] {
        // A 2x2 icon needs 2 * 2 * 4 = 16 bytes; 15 is not even a whole number of pixels.
        auto refused = main.dispatcher.set_icon(config::WindowIcon{std::vector<std::uint8_t>(15), 2, 2});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<RuntimeError::InvalidIcon>());
        // The window's state is read on the loop thread. A null icon there shows that the refused
        // one never arrived.
        h.on_loop([&] { EXPECT_EQ(h.window_of(main).state().attributes.icon, nullptr); });
    });
}

}  // namespace
}  // namespace zavik::runtime
