#include "core/application/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace zavik::core {

struct BlockingPool::State {
    struct Entry {
        std::uint64_t ticket;
        Job job;
    };

    State(ThreadStart start, std::size_t max_threads, std::chrono::milliseconds idle_time)
        : start(std::move(start)), max_threads(max_threads), idle_time(idle_time) {}

    // Takes the caller's own entry out of the queue; false when a thread has
    // taken it already. Another caller's job may stand after it.
    bool remove_locked(std::uint64_t ticket) {
        auto it = std::find_if(jobs.rbegin(), jobs.rend(), [ticket](const Entry& e) { return e.ticket == ticket; });
        if (it == jobs.rend()) return false;
        jobs.erase(std::next(it).base());
        return true;
    }

    void thread_left_locked() {
        --threads;
        if (threads == 0) gone.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (jobs.empty()) {
                if (closing) break;
                ++idle;
                cv.wait_for(lock, idle_time, [this] { return !jobs.empty() || closing; });
                --idle;
                if (jobs.empty()) break;  // idle too long, or the pool closes
            }
            Job job = std::move(jobs.front().job);
            jobs.pop_front();
            lock.unlock();
            job();  // jobs catch their own exceptions
            job = nullptr;
            lock.lock();
        }
        thread_left_locked();
    }

    ThreadStart start;
    const std::size_t max_threads;
    const std::chrono::milliseconds idle_time;
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable gone;
    std::deque<Entry> jobs;
    std::uint64_t next_ticket = 0;
    std::size_t threads = 0;   // started or starting
    std::size_t starting = 0;  // of those, whose start has not returned yet
    std::size_t idle = 0;
    bool closing = false;
};

BlockingPool::BlockingPool(ThreadStart start, std::size_t max_threads, std::chrono::milliseconds idle_time)
    : state_(std::make_shared<State>(std::move(start), max_threads, idle_time)) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->cv.notify_all();
    state_->gone.wait(lock, [this] { return state_->threads == 0; });
}

bool BlockingPool::spawn(Job job) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t ticket = s.next_ticket++;
    s.jobs.push_back(State::Entry{ticket, std::move(job)});
    if (s.idle > 0) {
        s.cv.notify_one();
        return true;
    }
    bool started = false;
    if (s.threads < s.max_threads) {
        ++s.threads;
        ++s.starting;
        lock.unlock();
        try {
            started = s.start([state = state_] { state->run(); });
        } catch (...) {
            started = false;
        }
        lock.lock();
        --s.starting;
        if (!started) s.thread_left_locked();
    }
    if (started) return true;
    // A thread that has started takes every queued job before it leaves, so
    // the job waits for one of those. Threads still starting for other
    // callers may yet fail: they are not counted on.
    if (s.threads > s.starting) return true;
    if (!s.remove_locked(ticket)) return true;  // a thread that just started took it
    return false;
}

}  // namespace zavik::core
