#pragma once
// Threads for jobs that block (waits moved off the task workers): one thread
// per job while none is idle, up to a bound; idle threads leave after a while.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zavik::core {

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;
    // Starts a thread that runs the body; false, with nothing started, when
    // no thread can be had (the client's thread budget, the system's limit).
    // Called without the pool's lock, by several callers at once.
    using ThreadStart = std::move_only_function<bool(Job body)>;

    BlockingPool(ThreadStart start, std::size_t max_threads, std::chrono::milliseconds idle_time);
    // Waits for the queued jobs to end and the threads to leave.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // True when a thread will run the job; false when none can (none idle,
    // none running and none could start), and the job is then dropped
    // unrun. Each job is run or refused exactly once, also when several
    // callers fail to start a thread at the same moment.
    bool spawn(Job job);

private:
    // Shared with the threads, which still touch it as they leave.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zavik::core
