#pragma once
// A count of the threads the client starts for its own work: the task
// runtime's workers and blocking threads, and the threads of children
// (readers, waiter, forwarder, writer). The system's process limit is shared
// with everything else the user runs, so the client holds itself to a count
// of its own, and children stop taking threads while the runtime still has
// room for all of its workers: at the bound, `execute` fails and every other
// call is still answered.
#include <cstddef>
#include <mutex>

namespace zavik::base {

// The client's threads in all, and those of them kept for the task runtime
// (its most workers and blocking threads).
inline constexpr std::size_t kDefaultClientThreads = 4096;
inline constexpr std::size_t kRuntimeThreads = 1024;

// "failed to spawn thread"
inline constexpr const char* kThreadStartFailedText = "failed to spawn thread";

class ThreadBudget {
public:
    explicit ThreadBudget(std::size_t capacity = kDefaultClientThreads, std::size_t kept = kRuntimeThreads);

    // For the runtime: up to the whole capacity.
    bool try_take_runtime(std::size_t threads = 1);
    // For children: only while the runtime's share stays free.
    bool try_take_child(std::size_t threads);
    void give_back(std::size_t threads);

    std::size_t taken() const;
    std::size_t capacity() const;
    // The most threads children may hold at once.
    std::size_t child_capacity() const;
    void set_capacity(std::size_t capacity, std::size_t kept);

private:
    bool try_take_locked(std::size_t threads, std::size_t leave);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t kept_;
    std::size_t taken_ = 0;
};

ThreadBudget& client_threads();

// Threads taken from a budget, given back when destroyed (move-only).
class ThreadShare {
public:
    ThreadShare() = default;
    ThreadShare(ThreadBudget& budget, std::size_t threads) : budget_(&budget), threads_(threads) {}
    ~ThreadShare() { release(); }
    ThreadShare(ThreadShare&& other) noexcept;
    ThreadShare& operator=(ThreadShare&& other) noexcept;
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

    std::size_t threads() const { return threads_; }
    // Gives back one thread of the share (a thread that has ended).
    void give_back_one();
    void release();

private:
    ThreadBudget* budget_ = nullptr;
    std::size_t threads_ = 0;
};

}  // namespace zavik::base
