/*
 * Checks the messages sent to the event loop: when they run, how they reach windows and pages, and
 * what a sender learns when the window or the loop is gone. Most tests put their steps in a start
 * callback, which runs on the loop thread during h.run(), and compare the recorded results after
 * run returns. Messages delivered from the loop thread run at once, while posted ones and those
 * from other threads wait in the queue. Each scenario also has to end the loop itself, by closing
 * its windows or by quitting, so that run can return.
 */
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
        // No waiting is needed: on the loop thread the job has finished before delivery returns.
        EXPECT_TRUE(ran);
        worker = std::thread([&] {
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(deliver_loop_message(h.context, LoopMessage(LoopMessage::Job{[&, i] {
                    order.push_back("job" + std::to_string(i));
                    threads.push_back(std::this_thread::get_id());
                    // Closing from the last job lets all three run before the loop ends.
                    if (i == 2) {
                        (void)main.dispatcher.close();
                    }
                }})));
            }
        });
        // The worker may already be sending, but its jobs cannot run until this callback returns,
        // so this entry comes first. The list is touched only on the loop thread during the run
        // and needs no lock.
        order.push_back("callback-done");
    });
    h.run();
    worker.join();
    EXPECT_THAT(order, ::testing::ElementsAre("callback-done", "job0", "job1", "job2"));
    // The loop runs on the thread that calls h.run(), here the test's own.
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
    // A second thread is used because the test's own thread was the loop thread, where delivery
    // takes the inline path.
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
    // The call returns a plain id and no result, so the caller is not told that the registration
    // was lost.
    EXPECT_NE(id, ListenerId{});
}

TEST(Dispatch, GettersAnswerOnTheLoopThreadAndMessagesForGoneWindowsAreDropped) {
    Harness h;
    auto main = h.create();
    // Keeps the loop alive after main closes, so that the queued job below still runs.
    auto keeper = h.create("keeper");
    h.runtime.start_callbacks.push_back([&](auto&) {
        // A getter waits for a reply. Here it can be answered although the callback holds the
        // loop, because the message is handled inline.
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
            // This job was queued behind the close, so main is gone by now.
            auto title = main.dispatcher.get_title();
            ASSERT_FALSE(title);
            // The loop took the message but no window answered it, hence the receive error. With
            // the loop gone it would be a send error.
            EXPECT_TRUE(title.error().is<RuntimeError::FailedToReceiveMessage>());
            // Messages without a reply still succeed for a gone window: success means that the
            // loop took the message, not that it had an effect.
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

TEST(Dispatch, PlainWindowIsBuiltAndAnsweredOrRefusedWithCreateWindow) {
    Harness h;
    auto main = h.create();
    h.runtime.start_callbacks.push_back([&](toolkit::WindowTarget&) {
        // Sends one build request and returns the reply, turning a missing reply into an error so
        // that callers check a single result.
        auto build = [&](WindowId id, std::string title) {
            auto [sender, receiver] = make_reply_channel<std::expected<std::weak_ptr<toolkit::Window>, RuntimeError>>();
            EXPECT_TRUE(deliver_loop_message(
                h.context, LoopMessage(LoopMessage::BuildPlainWindow{
                               id,
                               [title] {
                                   // The label and attributes are made by a callable carried in
                                   // the message, which copies the title so that it does not
                                   // depend on the caller's variable.
                                   toolkit::WindowAttributes attributes;
                                   attributes.title = title;
                                   return std::pair{std::string("plain"), attributes};
                               },
                               std::move(sender)})));
            // This runs on the loop thread, so a reply sent later could never arrive while recv
            // waits. The reply must already be in the channel.
            auto answer = receiver.recv();
            EXPECT_TRUE(answer.has_value()) << "the reply is sent before delivery returns";
            return answer ? std::move(*answer) : std::unexpected(RuntimeError(RuntimeError::FailedToReceiveMessage{}));
        };
        auto built = build(42, "Plain");
        ASSERT_TRUE(built);
        // The reply carries a weak pointer, so lock succeeds only while something else owns the
        // window.
        auto window = built->lock();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title(), "Plain");
        // The native window id leads back to the id given in the request.
        EXPECT_EQ(h.context.window_ids->find(window->id()), 42u);
        {
            // The inner block ends the borrow of the window records before the messages below are
            // dispatched.
            auto records = h.context.windows->borrow();
            ASSERT_TRUE(records->contains(42));
            EXPECT_EQ(records->at(42).label, "plain");
            EXPECT_TRUE(std::holds_alternative<PlainWindow>(records->at(42).window));
        }
        // Window messages reach it like any other window; a plain window has no page.
        auto title = deliver_and_wait<std::string>(h.context, [](auto reply) {
            return LoopMessage(LoopMessage::ForWindow{42, WindowMessage{WindowMessage::WindowTitle{std::move(reply)}}});
        });
        EXPECT_EQ(title, "Plain");
        auto url = deliver_and_wait<base::Url>(h.context, [](auto reply) {
            return LoopMessage(LoopMessage::ForWindow{42, WindowMessage{WindowMessage::PageUrl{std::move(reply)}}});
        });
        EXPECT_FALSE(url);

        // The reason given here does not appear in the message checked below, which stays general.
        h.loop->fail_next_window("no display");
        auto refused = build(43, "Never");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<RuntimeError::CreateWindow>());
        EXPECT_EQ(refused.error().message(), "failed to create window");
        // A failed build leaves no record under its id.
        EXPECT_FALSE(h.context.windows->borrow()->contains(43));
        // Two windows are still open, so the loop has to be told to stop.
        h.loop->quit(0);
    });
    h.run();
}

TEST(Delivery, AppPayloadsGoThroughTheChannelAndFailOnceTheLoopEnded) {
    Harness h;
    auto main = h.create();
    std::vector<std::string> at_post;
    std::vector<std::string> seen;
    auto context = h.context;
    h.runtime.start_callbacks.push_back([&](toolkit::WindowTarget&) {
        // Never run at once, also on the loop thread.
        ASSERT_TRUE(post_app_payload(h.context, std::string("on the loop")));
        // A copy taken right after the post; the payload must not be in it yet.
        at_post = h.log;
        std::thread worker([&] { ASSERT_TRUE(post_app_payload(h.context, std::string("from a worker"))); });
        // Joining inside the callback cannot hang, since posting does not wait for the loop. It
        // also fixes the order: the first payload is queued before the worker starts.
        worker.join();
        (void)main.dispatcher.close();
    });
    h.run([&](const AppLifecycleEvent& event) {
        if (const auto* payload = event.get_if<AppLifecycleEvent::AppPayload>()) {
            // any_cast needs the exact type, which is why the payloads are posted as std::string
            // and not as literals; another type would throw.
            seen.push_back(std::any_cast<std::string>(payload->payload));
        }
    });
    EXPECT_THAT(at_post, ::testing::Not(::testing::Contains("AppPayload")));
    EXPECT_THAT(seen, ::testing::ElementsAre("on the loop", "from a worker"));
    auto late = post_app_payload(context, std::string("too late"));
    ASSERT_FALSE(late);
    // A late payload gets its own error, EventLoopClosed, where a late loop message gets
    // FailedToSendMessage.
    EXPECT_TRUE(late.error().is<RuntimeError::EventLoopClosed>());
    EXPECT_EQ(late.error().message(), "the event loop has been closed");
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
        // Both scripts were handed over inline, so the list can be copied at once, before the
        // window closes. Printing shows up as a script of its own.
        scripts = h.loop->webview(h.native(main.dispatcher.window_id()))->scripts_run();
        auto id = new_listener_id();
        // Both listeners are registered under one id, so the second replaces the first. Each
        // lambda copies the counter pointer, because the loop variable is gone when the event
        // arrives.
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


// A tracked script's completion comes once the webview has run it, and also
// when the script cannot reach a webview: a sender waiting on it never hangs.
TEST(Dispatch, ATrackedScriptIsFinishedWhenRunOrDropped) {
    Harness h;
    auto main = h.create();
    std::vector<std::string> order;
    std::optional<std::expected<void, RuntimeError>> after_end;
    h.runtime.start_callbacks.push_back([&](auto&) {
        // Builds a script message whose completion records the script's text, so the order list
        // shows when each one finished.
        auto script = [&](WindowId window, std::string text) {
            return LoopMessage{LoopMessage::ForPage{
                window, PageMessage{PageMessage::RunScript{
                            text, toolkit::EvaluationDone([&order, text] { order.push_back("done " + text); })}}}};
        };
        ASSERT_TRUE(deliver_loop_message(h.context, script(main.dispatcher.window_id(), "one()")));
        auto& run = h.loop->webview(h.native(main.dispatcher.window_id()))->scripts_run();
        order.push_back("ran " + std::to_string(run.size()));
        // No window has this id, so the script is dropped, yet its completion still runs before
        // delivery returns.
        ASSERT_TRUE(deliver_loop_message(h.context, script(main.dispatcher.window_id() + 1000, "nowhere()")));
        (void)post_loop_message(h.context, LoopMessage(LoopMessage::Job{[&] { (void)main.dispatcher.close(); }}));
    });
    h.run();
    // Sent from another thread after the loop ended: delivery fails, but the completion must run
    // all the same. The join makes the list safe to read afterwards.
    std::thread([&] {
        after_end = deliver_loop_message(
            h.context, LoopMessage{LoopMessage::ForPage{
                           main.dispatcher.window_id(),
                           PageMessage{PageMessage::RunScript{
                               "late()", toolkit::EvaluationDone([&order] { order.push_back("done late()"); })}}}});
    }).join();
    EXPECT_FALSE(*after_end);
    // "done one()" stands before "ran 1" because the completion ran during delivery, ahead of the
    // line that records the count.
    EXPECT_THAT(order, ::testing::ElementsAre("done one()", "ran 1", "done nowhere()", "done late()"));
}

}  // namespace
}  // namespace zavik::runtime
