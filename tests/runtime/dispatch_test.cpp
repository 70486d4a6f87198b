#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "runtime/dispatch.hpp"
#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;

TEST(Delivery, OnTheLoopThreadRunsAtOnceFromOthersLaterInOrder) {
    Harness h;
    auto main = h.create();
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    auto loop_thread = std::this_thread::get_id();
    std::thread worker;
    h.runtime.start_callbacks.push_back([&](auto&) {
        bool ran = false;
        ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] { ran = true; }})));
        EXPECT_TRUE(ran);
        worker = std::thread([&] {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::Job{[&, i] {
                    order.push_back("job" + std::to_string(i));
                    threads.push_back(std::this_thread::get_id());
                    if (i == 2) {
                        (void)main.dispatcher.close();
                    }
                }})));
            }
        });
        order.push_back("callback-done");
    });
    h.run();
    worker.join();
    EXPECT_THAT(order, ::testing::ElementsAre("callback-done", "job0", "job1", "job2"));
    EXPECT_THAT(threads, ::testing::Each(loop_thread));
    EXPECT_EQ(h.status, 0);
}

TEST(Delivery, AfterTheLoopEndedFailsWithoutBlocking) {
    Harness h;
    auto main = h.create();
    h.runtime.start_callbacks.push_back([&](auto&) { (void)main.dispatcher.close(); });
    h.run();
    std::optional<std::expected<std::string, RuntimeError>> title;
    std::optional<std::expected<void, RuntimeError>> job;
    std::thread([&] {
        job = deliver_loop_message(h.context, LoopMessage(LoopMessage::Job{[] {}}));
        title = main.dispatcher.get_title();
    }).join();
    ASSERT_FALSE(*job);
    EXPECT_TRUE(job->error().is<RuntimeError::FailedToSendMessage>());
    EXPECT_EQ(job->error().message(), "failed to send message to the webview");
    ASSERT_FALSE(*title);
    EXPECT_TRUE(title->error().is<RuntimeError::FailedToSendMessage>());
    // Registrations still answer an id; their handler is dropped.
    auto id = main.dispatcher.add_window_listener([](const WindowStateEvent&) {});
    EXPECT_NE(id, ListenerId{});
}

TEST(Dispatch, GettersAnswerOnTheLoopThreadAndMessagesForGoneWindowsAreDropped) {
    Harness h;
    auto main = h.create();
    auto keeper = h.create("keeper");
    h.runtime.start_callbacks.push_back([&](auto&) {
        auto size = main.dispatcher.get_inner_size();
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (PhysicalSize{800, 600}));
        EXPECT_EQ(main.dispatcher.get_url()->str(), "zavik://localhost");
        ASSERT_TRUE(main.dispatcher.set_title("renamed"));
        EXPECT_EQ(*main.dispatcher.get_title(), "renamed");
        ASSERT_TRUE(main.dispatcher.close());
        // Close is queued even on the loop thread: the window is still here.
        EXPECT_TRUE(main.dispatcher.get_title());
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] {
            auto title = main.dispatcher.get_title();
            ASSERT_FALSE(title);
            EXPECT_TRUE(title.error().is<RuntimeError::FailedToReceiveMessage>());
            EXPECT_TRUE(main.dispatcher.set_title("ignored"));
            EXPECT_TRUE(main.dispatcher.eval_script("ignored()"));
            bool called = false;
            (void)deliver_loop_message(
                h.context, LoopMessage(LoopMessage::ForWindow{
                               main.dispatcher.window_id(),
                               WindowMessage{WindowMessage::RunWithWebview{[&](auto) { called = true; }}}}));
            EXPECT_FALSE(called);
            EXPECT_EQ(dispatch_loop_message(*h.context.target, LoopMessage(LoopMessage::AppPayload{}), h.context), 1u);
            (void)keeper.dispatcher.close();
        }}));
    });
    h.run();
    EXPECT_EQ(h.status, 0);
}

TEST(Dispatch, RunScriptReachesTheWebviewAndListenerIdsReplace) {
    Harness h;
    auto main = h.create();
    std::vector<std::string> scripts;
    int first_calls = 0;
    int second_calls = 0;
    h.runtime.start_callbacks.push_back([&](auto&) {
        ASSERT_TRUE(main.dispatcher.eval_script("one()"));
        ASSERT_TRUE(main.dispatcher.print());
        scripts = h.loop->webview(h.native(main.dispatcher.window_id()))->scripts_run();
        auto id = new_listener_id();
        for (auto* counter : {&first_calls, &second_calls}) {
            (void)post_loop_message(h.context, LoopMessage(LoopMessage::ForWindow{
                                                   main.dispatcher.window_id(),
                                                   WindowMessage{WindowMessage::AddWindowListener{
                                                       id, [counter](const WindowStateEvent&) { ++*counter; }}}}));
        }
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] { (void)main.dispatcher.close(); }}));
    });
    h.run();
    EXPECT_THAT(scripts, ::testing::ElementsAre("one()", "window.print()"));
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second_calls, 1);  // the Destroyed event
}

}  // namespace
}  // namespace zavik::runtime
