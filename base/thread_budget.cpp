/*
 * Counts threads against a capacity under one mutex: a take either books the whole number or
 * changes nothing. Runtime and child takes go through the same check and differ only in how much
 * room must stay free. ThreadShare carries a booked number and hands it back through give_back on
 * release or destruction.
 */
#include "base/thread_budget.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace zavik::base {

ThreadBudget::ThreadBudget(std::size_t capacity, std::size_t kept) : capacity_(capacity), kept_(kept) {}

// The caller holds the mutex. Each subtraction is guarded by the comparison before it, so the
// unsigned arithmetic cannot wrap: with capacity 10, leave 4 and taken 5, a request for 1 passes
// and one for 2 fails.
bool ThreadBudget::try_take_locked(std::size_t threads, std::size_t leave) {
    if (leave > capacity_ || taken_ > capacity_ - leave || threads > capacity_ - leave - taken_) return false;
    taken_ += threads;
    return true;
}

bool ThreadBudget::try_take_runtime(std::size_t threads) {
    std::lock_guard lock(mutex_);
    return try_take_locked(threads, 0);
}

bool ThreadBudget::try_take_child(std::size_t threads) {
    std::lock_guard lock(mutex_);
    return try_take_locked(threads, kept_);
}

void ThreadBudget::give_back(std::size_t threads) {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(threads, taken_);
}

std::size_t ThreadBudget::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t ThreadBudget::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t ThreadBudget::child_capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_ > kept_ ? capacity_ - kept_ : 0;
}

// Threads already taken stay counted, so taken_ may exceed the new capacity; takes then fail until
// enough have been given back.
void ThreadBudget::set_capacity(std::size_t capacity, std::size_t kept) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
    kept_ = kept;
}

ThreadBudget& client_threads() {
    // Never destroyed: detached threads give back while the process ends.
    static ThreadBudget* budget = std::make_unique<ThreadBudget>().release();
    return *budget;
}

ThreadShare::ThreadShare(ThreadShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), threads_(std::exchange(other.threads_, 0)) {}

ThreadShare& ThreadShare::operator=(ThreadShare&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        threads_ = std::exchange(other.threads_, 0);
    }
    return *this;
}

void ThreadShare::give_back_one() {
    if (budget_ == nullptr || threads_ == 0) return;
    --threads_;
    budget_->give_back(1);
}

void ThreadShare::release() {
    if (budget_ == nullptr) return;
    budget_->give_back(std::exchange(threads_, 0));
    budget_ = nullptr;
}

}  // namespace zavik::base
