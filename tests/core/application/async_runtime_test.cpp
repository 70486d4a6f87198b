#include "core/application/async_runtime.hpp"

#include "base/thread_budget.hpp"
#include "core/application/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zavik::core;
using namespace std::chrono_literals;

// Waits until `count` parties have arrived, or the time is up.
class Rendezvous {
public:
    explicit Rendezvous(int count) : count_(count) {}
    bool arrive_and_wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        if (--count_ <= 0) cv_.notify_all();
        return cv_.wait_for(lock, limit, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

struct Replies {
    std::mutex mutex;
    std::vector<CallReply> replies;
    std::condition_variable cv;

    std::shared_ptr<const ReplyResponder> responder() {
        return std::make_shared<const ReplyResponder>([this](ReplyWindowId, CallReply reply, CallbackFn, CallbackFn) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            cv.notify_all();
        });
    }
    std::vector<CallReply> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return replies.size() >= n; });
        return replies;
    }
};

TEST(TaskRuntime, StartTaskRunsOnAWorkerAndReturnsAtOnce) {
    std::promise<std::pair<std::thread::id, bool>> ran;
    std::promise<void> release;
    auto released = release.get_future().share();
    start_task([&ran, released] {
        released.wait();  // start_task must have returned for this to go on
        ran.set_value({std::this_thread::get_id(), thread_has_runtime_context()});
    });
    EXPECT_FALSE(thread_has_runtime_context());
    release.set_value();
    auto [id, in_context] = ran.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(in_context);
}

TEST(TaskRuntime, DetachedTaskKeepsRunning) {
    auto recorded = std::make_shared<std::promise<int>>();
    auto result = recorded->get_future();
    start_task([recorded] {
        std::this_thread::sleep_for(50ms);
        recorded->set_value(42);
    });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

TEST(TaskRuntime, TasksFromSeveralThreadsAllRun) {
    std::atomic<int> done{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&done] {
            for (int i = 0; i < 250; ++i) start_task([&done] { done.fetch_add(1); });
        });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < 1000 && done.load() < 1000; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 1000);
}

TEST(TaskRuntime, BlockedWorkersDoNotStarveNewTasks) {
    // More tasks than cores, each blocked until all of them run at once, as
    // commands that wait for a dialog or a child process do.
    const int count = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) * 3;
    Rendezvous all(count);
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < count; ++i) {
        start_task([&] {
            if (all.arrive_and_wait()) met.fetch_add(1);
            finished.fetch_add(1);
        });
    }
    for (int i = 0; i < 1500 && finished.load() < count; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(met.load(), count);
}

TEST(TaskRuntime, WaitFromAnyThread) {
    // A plain thread drives the work itself.
    EXPECT_EQ(wait_on_task_from_any_thread([] { return std::string("plain"); }), "plain");
    EXPECT_FALSE(thread_has_runtime_context());

    // Inside a task the wait moves to the blocking pool; two waits from two
    // workers at once each get their own thread and their own result.
    Rendezvous both(2);
    std::promise<int> first, second;
    for (auto* out : {&first, &second}) {
        int value = out == &first ? 1 : 2;
        start_task([&both, out, value] {
            out->set_value(wait_on_task_from_any_thread([&both, value] {
                EXPECT_TRUE(both.arrive_and_wait());
                EXPECT_TRUE(thread_has_runtime_context());
                return value * 10;
            }));
        });
    }
    EXPECT_EQ(first.get_future().get(), 10);
    EXPECT_EQ(second.get_future().get(), 20);

    // Nothing to return works as well, and a wait may nest in a wait.
    int seen = 0;
    wait_on_task_from_any_thread([&seen] { seen = wait_on_task_from_any_thread([] { return 7; }); });
    EXPECT_EQ(seen, 7);
}

TEST(TaskRuntime, WaitPassesTheWorksExceptionOn) {
    EXPECT_THROW(wait_on_task_from_any_thread([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    std::promise<std::string> caught;
    start_task([&caught] {
        try {
            wait_on_task_from_any_thread([] { throw std::runtime_error("from the pool"); });
            caught.set_value("nothing");
        } catch (const std::runtime_error& e) {
            caught.set_value(e.what());
        }
    });
    EXPECT_EQ(caught.get_future().get(), "from the pool");
}

TEST(TaskRuntime, WaitWithHandle) {
    EXPECT_EQ(wait_on_task_with_handle([] { return thread_has_runtime_context(); }), true);
    EXPECT_FALSE(thread_has_runtime_context());
}

TEST(TaskRuntimeDeathTest, WaitWithHandleInsideATaskIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> never;
            start_task([] { wait_on_task_with_handle([] { return 1; }); });
            never.get_future().wait_for(10s);
        },
        testing::ExitedWithCode(101), "Cannot start a runtime from within a runtime");
}

TEST(TaskRuntime, TaskExceptionLeavesTheRuntimeRunning) {
    start_task([] { throw std::runtime_error("a failing task"); });
    EXPECT_EQ(wait_on_task_from_any_thread([] { return 5; }), 5);
    std::promise<int> after;
    start_task([&after] { after.set_value(6); });
    EXPECT_EQ(after.get_future().get(), 6);
}

TEST(CallTask, EveryCallIsAnsweredOnce) {
    Replies replies;
    auto responder = replies.responder();
    // Throws before answering: the exception's text.
    start_call_task(ReplyHandle(responder, 1, 2, 3), [](ReplyHandle&) { throw std::runtime_error("disk on fire"); });
    auto got = replies.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], CallReply(std::unexpected(zavik::base::Json("disk on fire"))));

    // Answers, then throws: the answer stands alone.
    start_call_task(ReplyHandle(responder, 1, 2, 3), [](ReplyHandle& reply) {
        reply_with_result(std::move(reply), CallReply(zavik::base::Json(1)));
        throw std::runtime_error("after the answer");
    });
    // Returns without answering: the fallback text.
    start_call_task(ReplyHandle(responder, 1, 2, 3), [](ReplyHandle&) {});
    got = replies.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(replies.wait_for(3).size(), 3u);
    auto count = [&](const CallReply& r) { return std::count(got.begin(), got.end(), r); };
    EXPECT_EQ(count(CallReply(zavik::base::Json(1))), 1);
    EXPECT_EQ(count(CallReply(std::unexpected(zavik::base::Json(std::string(kUnansweredCallText))))), 1);
}

// At the client's thread limit (set here to what is already taken) no new
// thread starts, and the runtime lives on with the workers it has: every
// task runs, every call is answered, and a wait that finds no thread for it
// fails with the runtime's text instead of ending the process.
TEST(TaskRuntime, AtTheThreadLimitTasksWaitForAWorkerAndCallsAreAnswered) {
    start_task([] {});  // the runtime and its core workers exist
    auto& threads = zavik::base::client_threads();
    const std::size_t capacity = threads.capacity();
    const std::size_t kept = threads.child_capacity() < capacity ? capacity - threads.child_capacity() : 0;
    threads.set_capacity(threads.taken(), 0);
    const std::size_t taken = threads.taken();

    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) start_task([&done] { done.fetch_add(1); });
    Replies replies;
    auto responder = replies.responder();
    start_call_task(ReplyHandle(responder, 1, 2, 3),
                    [](ReplyHandle& reply) { reply_with_result(std::move(reply), CallReply(zavik::base::Json("quick"))); });
    start_call_task(ReplyHandle(responder, 1, 2, 3), [](ReplyHandle& reply) {
        // An idle blocking thread left by an earlier test may still take it.
        int got = wait_on_task_from_any_thread([] { return 7; });
        reply_with_result(std::move(reply), CallReply(zavik::base::Json(got)));
    });
    auto got = replies.wait_for(2);
    for (int i = 0; i < 1000 && done.load() < 200; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 200);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::count(got.begin(), got.end(), CallReply(zavik::base::Json("quick"))), 1);
    const bool waited = std::count(got.begin(), got.end(), CallReply(zavik::base::Json(7))) == 1;
    const bool refused =
        std::count(got.begin(), got.end(), CallReply(std::unexpected(zavik::base::Json("failed to spawn thread")))) == 1;
    EXPECT_TRUE(waited || refused);
    EXPECT_LE(threads.taken(), taken);
    threads.set_capacity(capacity, kept);
}

// Two callers of the blocking pool whose thread starts are under way at the
// same moment, each start taking a thread from a small budget as the
// runtime's do. Whichever start ends first, and whether it fails, each job
// is run or refused exactly once: a refused job never runs (its caller's
// frame is gone by then) and an accepted one is never dropped.
TEST(BlockingPool, ThreadStartsFailingAtOnceEachRefuseOnlyTheirOwnJob) {
    struct Case {
        const char* name;
        std::size_t threads;  // the budget the two starts share
        bool first_ends_first;
        int refused;
    };
    const Case cases[] = {
        {"both fail, the first queued ends last", 0, false, 2},
        {"both fail, the first queued ends first", 0, true, 2},
        {"the second starts, the first fails after", 1, false, 0},
        {"the first starts, the second fails after", 1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the threads it counts: they give back after the pool ends.
        auto budget = std::make_shared<zavik::base::ThreadBudget>(c.threads, 0);
        std::promise<void> entered[2];
        std::promise<void> gate[2];
        std::shared_future<void> gates[2] = {gate[0].get_future().share(), gate[1].get_future().share()};
        std::atomic<int> calls{0};
        std::atomic<int> ran[3] = {0, 0, 0};
        bool accepted[3] = {false, false, false};
        {
            BlockingPool pool(
                [&](BlockingPool::Job body) {
                    const int call = calls.fetch_add(1);
                    if (call < 2) {
                        entered[call].set_value();
                        gates[call].wait();
                    }
                    if (!budget->try_take_runtime()) return false;
                    std::thread([body = std::move(body), budget]() mutable {
                        body();
                        budget->give_back(1);
                    }).detach();
                    return true;
                },
                8, 50ms);
            auto caller = [&](int job) {
                return std::thread([&, job] { accepted[job] = pool.spawn([&ran, job] { ran[job].fetch_add(1); }); });
            };
            std::thread first = caller(0);
            entered[0].get_future().wait();
            std::thread second = caller(1);
            entered[1].get_future().wait();  // both starts are under way now
            const int early = c.first_ends_first ? 0 : 1;
            gate[early].set_value();
            (early == 0 ? first : second).join();
            gate[1 - early].set_value();
            (early == 0 ? second : first).join();
            // A later start that works: a job left queued by mistake runs now.
            budget->set_capacity(c.threads + 8, 0);
            accepted[2] = pool.spawn([&ran] { ran[2].fetch_add(1); });
        }  // the pool ends once every queued job has run
        int refused = 0;
        for (int job = 0; job < 3; ++job) {
            SCOPED_TRACE(job);
            EXPECT_EQ(ran[job].load(), accepted[job] ? 1 : 0);
            refused += accepted[job] ? 0 : 1;
        }
        EXPECT_TRUE(accepted[2]);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(ThreadBudget, ChildrenLeaveTheRuntimeItsShare) {
    zavik::base::ThreadBudget budget(10, 4);
    EXPECT_TRUE(budget.try_take_child(5));
    EXPECT_FALSE(budget.try_take_child(2));  // would eat into the runtime's 4
    EXPECT_TRUE(budget.try_take_child(1));
    EXPECT_TRUE(budget.try_take_runtime(4));
    EXPECT_FALSE(budget.try_take_runtime(1));
    budget.give_back(6);
    EXPECT_EQ(budget.taken(), 4u);
    EXPECT_TRUE(budget.try_take_child(2));
    EXPECT_FALSE(budget.try_take_child(1));
    zavik::base::ThreadBudget none(2, 4);  // kept share larger than the whole
    EXPECT_FALSE(none.try_take_child(0));
    EXPECT_TRUE(none.try_take_runtime(2));
}

}  // namespace
