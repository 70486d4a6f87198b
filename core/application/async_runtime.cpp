#include "core/application/async_runtime.hpp"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/held_buffer.hpp"
#include "base/thread_budget.hpp"
#include "base/log.hpp"
#include "base/stage_probe.hpp"
#include "core/application/blocking_pool.hpp"

namespace zavik::core {
namespace {

constexpr std::string_view kLogTarget = "zavik::async_runtime";
constexpr std::string_view kUnexpectedFailure = "called `Result::unwrap()` on an `Err` value";
constexpr std::string_view kNestedWait =
    "Cannot start a runtime from within a runtime. This happens because a function attempted to block the current "
    "thread while the thread is being used to drive asynchronous tasks.";
constexpr std::string_view kThreadStart = "OS can't spawn a runtime thread";

// Extra threads beyond the core workers, and blocking-pool threads, leave
// after this long without work.
constexpr auto kIdleTime = std::chrono::seconds(10);
constexpr std::size_t kMaxWorkers = 512;
constexpr std::size_t kMaxBlockingThreads = 512;

enum class ThreadRole { none, worker, blocking, driving };
thread_local ThreadRole t_role = ThreadRole::none;

// Sets the calling thread's role for a scope and restores the previous one.
class RoleScope {
public:
    explicit RoleScope(ThreadRole role) : previous_(std::exchange(t_role, role)) {}
    ~RoleScope() { t_role = previous_; }
    RoleScope(const RoleScope&) = delete;
    RoleScope& operator=(const RoleScope&) = delete;

private:
    ThreadRole previous_;
};

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Logs what failed, if even that can be made.
void log_failure(std::string_view what, std::exception_ptr error) noexcept {
    try {
        base::log_error(kLogTarget, fmt::format("{}: {}", what, exception_text(std::move(error))));
    } catch (...) {
    }
}

// A call whose body threw is answered with the text of what it threw (the
// fixed out-of-memory text when that text cannot be made).
void reject_failed_call(ReplyHandle& reply, std::exception_ptr error) noexcept {
    try {
        std::string text = exception_text(error);
        log_failure("command failed", error);
        if (reply.pending()) reject_call(std::move(reply), std::move(text));
    } catch (...) {
        try {
            if (reply.pending()) reject_call_text(std::move(reply), base::kOutOfMemoryText);
        } catch (...) {
            // The handle answers for the call as it goes.
        }
    }
}

// Starts a detached thread counted in the client's thread budget. False,
// with nothing started, when the budget or the system has no thread: the
// caller goes on with the threads it has.
// Set while threads fail to start, so that the log says so once a time.
std::atomic<bool> g_at_thread_limit{false};

void note_thread_failure(std::string_view why) noexcept {
    if (g_at_thread_limit.exchange(true)) return;
    try {
        base::log_error(kLogTarget, fmt::format("{}: {}", kThreadStart, why));
    } catch (...) {
    }
}

template <class F>
bool try_spawn_detached(F&& body) {
    base::ThreadBudget& threads = base::client_threads();
    if (!threads.try_take_runtime()) {
        note_thread_failure("the client's thread budget is used up");
        return false;
    }
    try {
        std::thread([body = std::forward<F>(body), &threads]() mutable {
            // The thread's top: nothing leaves it.
            try {
                body();
            } catch (...) {
                log_failure("a runtime thread failed", std::current_exception());
            }
            threads.give_back(1);
        }).detach();
        g_at_thread_limit.store(false);
        return true;
    } catch (const std::exception& e) {
        threads.give_back(1);
        note_thread_failure(e.what());
        return false;
    } catch (...) {
        threads.give_back(1);
        note_thread_failure("unknown failure");
        return false;
    }
}

BlockingPool::ThreadStart blocking_thread_start() {
    return [](BlockingPool::Job body) {
        return try_spawn_detached([body = std::move(body)]() mutable {
            RoleScope role(ThreadRole::blocking);
            body();
        });
    };
}

class TaskRuntime {
public:
    TaskRuntime()
        : guard_(asio::make_work_guard(io_)),
          core_workers_(std::max(2u, std::thread::hardware_concurrency())),
          blocking_(blocking_thread_start(), kMaxBlockingThreads, kIdleTime) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < core_workers_; ++i) add_worker_locked();
    }

    // False, with the task not kept, only when there is no worker at all
    // and none can start; otherwise a task that finds every worker busy and
    // no thread to add waits for a worker that is.
    bool start(Task task) {
        {
            std::lock_guard lock(mutex_);
            // Every worker may be blocked inside a command: add one rather
            // than let the new task wait behind them.
            if (active_ + 1 > workers_ && workers_ < kMaxWorkers) add_worker_locked();
            if (workers_ == 0) return false;
            ++active_;
        }
        try {
            asio::post(io_, [this, task = std::move(task)]() mutable {
                try {
                    task();
                } catch (...) {
                    log_failure("task failed", std::current_exception());
                }
                task = nullptr;
                std::lock_guard lock(mutex_);
                --active_;
            });
        } catch (...) {
            std::lock_guard lock(mutex_);
            --active_;
            throw;
        }
        return true;
    }

    bool spawn_blocking(std::move_only_function<void()> job) { return blocking_.spawn(std::move(job)); }

    asio::io_context& io() { return io_; }

private:
    void add_worker_locked() {
        ++workers_;
        if (!try_spawn_detached([this] { work(); })) --workers_;
    }

    void work() {
        RoleScope role(ThreadRole::worker);
        for (;;) {
            // A task's failures end in the task; what escapes the driver
            // itself is logged, and the worker goes on.
            try {
                while (io_.run_one_for(kIdleTime) > 0) {
                }
            } catch (...) {
                log_failure("a worker's task driver failed", std::current_exception());
            }
            if (io_.stopped()) io_.restart();
            std::lock_guard lock(mutex_);
            // Extra workers leave once there are more workers than tasks.
            if (workers_ > core_workers_ && active_ < workers_) {
                --workers_;
                return;
            }
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    const std::size_t core_workers_;
    std::mutex mutex_;
    std::size_t workers_ = 0;
    std::size_t active_ = 0;
    BlockingPool blocking_;
};

TaskRuntime& task_runtime() {
    // Made once, at start-up in the program (start_task_runtime), where a
    // failure is a failed start; never destroyed, so that tasks still
    // running at exit are abandoned instead of joined.
    static TaskRuntime* runtime = [] {
        try {
            return std::make_unique<TaskRuntime>().release();
        } catch (const std::exception& e) {
            base::fatal(fmt::format("{}: {}", kUnexpectedFailure, e.what()));
        }
    }();
    return *runtime;
}

// The result channel of one wait: capacity one, filled once.
struct WaitChannel {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
};

void run_driving(std::move_only_function<void()>& job) {
    if (t_role == ThreadRole::worker || t_role == ThreadRole::driving) base::fatal(kNestedWait);
    RoleScope role(ThreadRole::driving);
    job();
}

}  // namespace

bool start_task(Task task) noexcept {
    try {
        if (task_runtime().start(std::move(task))) return true;
    } catch (...) {
        // No memory to queue it: the task is dropped, and the caller told.
    }
    try {
        base::log_error(kLogTarget, fmt::format("a task was dropped: {}", base::kThreadStartFailedText));
    } catch (...) {
    }
    return false;
}

void start_task_runtime() { task_runtime(); }

void start_call_task(ReplyHandle reply, std::move_only_function<void(ReplyHandle&)> body) {
    // Shared, so that the call can still be answered when no worker takes
    // the task.
    struct Call {
        Call(ReplyHandle&& r, std::move_only_function<void(ReplyHandle&)>&& b) : reply(std::move(r)), body(std::move(b)) {}
        ReplyHandle reply;
        std::move_only_function<void(ReplyHandle&)> body;
    };
    std::shared_ptr<Call> call;
    try {
        // Made before the reply moves in: without it the call is answered here.
        call = std::make_shared<Call>(std::move(reply), std::move(body));
    } catch (...) {
        reject_call_text(std::move(reply), base::kOutOfMemoryText);
        return;
    }
    bool started = false;
    std::string_view why = base::kThreadStartFailedText;
    try {
        started = task_runtime().start([call]() mutable {
            base::mark_call_stage(base::CallStage::command_started);
            try {
                call->body(call->reply);
            } catch (...) {
                reject_failed_call(call->reply, std::current_exception());
            }
        });
    } catch (...) {
        why = base::kOutOfMemoryText;
    }
    if (!started) reject_call_text(std::move(call->reply), why);
}

bool thread_has_runtime_context() { return t_role != ThreadRole::none; }

asio::io_context& task_runtime_io_context() { return task_runtime().io(); }

namespace detail {

void wait_from_any_thread(std::move_only_function<void()> job) {
    if (!thread_has_runtime_context()) {
        wait_with_handle(std::move(job));
        return;
    }
    auto channel = std::make_shared<WaitChannel>();
    const bool spawned = task_runtime().spawn_blocking([channel, job = std::move(job)]() mutable {
        std::exception_ptr error;
        try {
            run_driving(job);
        } catch (...) {
            error = std::current_exception();
        }
        job = nullptr;
        std::lock_guard lock(channel->mutex);
        channel->error = std::move(error);
        channel->done = true;
        channel->cv.notify_one();
    });
    if (!spawned) throw std::runtime_error(base::kThreadStartFailedText);
    std::unique_lock lock(channel->mutex);
    channel->cv.wait(lock, [&] { return channel->done; });
    if (channel->error) std::rethrow_exception(channel->error);
}

void wait_with_handle(std::move_only_function<void()> job) {
    task_runtime();  // the work may start tasks or use the drivers
    run_driving(job);
}

}  // namespace detail

}  // namespace zavik::core
