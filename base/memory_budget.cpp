#include "base/memory_budget.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace zavik::base {

std::string budget_exceeded_message(std::uint64_t capacity, std::uint64_t bytes) {
    return fmt::format("the client's memory budget of {} bytes has no room for {} more bytes", capacity, bytes);
}

// ---- Reservation ----

Reservation::~Reservation() { release(); }

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool Reservation::try_grow(std::uint64_t more) {
    if (budget_ == nullptr || more == 0) return budget_ != nullptr;
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->fits_locked(more, bytes_)) return false;
    budget_->take_locked(more);
    bytes_ += more;
    return true;
}

std::expected<void, std::string> Reservation::grow(std::uint64_t more, std::stop_token stop) {
    if (budget_ == nullptr) return std::unexpected(std::string("the reservation is empty"));
    if (more == 0) return {};
    std::unique_lock lock(budget_->mutex_);
    if (auto waited = budget_->wait_locked(lock, more, bytes_, stop); !waited) return waited;
    budget_->take_locked(more);
    bytes_ += more;
    return {};
}

void Reservation::shrink(std::uint64_t less) {
    if (budget_ == nullptr) return;
    less = std::min(less, bytes_);
    if (less == 0) return;
    bytes_ -= less;
    budget_->give_back(less);
}

Reservation Reservation::split(std::uint64_t part) {
    if (budget_ == nullptr) return {};
    part = std::min(part, bytes_);
    bytes_ -= part;
    return Reservation(budget_, part);
}

void Reservation::release() {
    if (budget_ == nullptr) return;
    MemoryBudget* budget = std::exchange(budget_, nullptr);
    std::uint64_t bytes = std::exchange(bytes_, 0);
    budget->give_back(bytes);
}

// ---- MemoryBudget ----

MemoryBudget::MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}

MemoryBudget::~MemoryBudget() = default;

bool MemoryBudget::fits_locked(std::uint64_t bytes, std::uint64_t own) const {
    // Alone (nothing reserved but the asker's own bytes), anything fits.
    if (reserved_ == own) return true;
    return reserved_ <= capacity_ && bytes <= capacity_ - reserved_;
}

void MemoryBudget::take_locked(std::uint64_t bytes) {
    reserved_ += bytes;
    peak_ = std::max(peak_, reserved_);
}

std::expected<void, std::string> MemoryBudget::wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t bytes,
                                                           std::uint64_t own, const std::stop_token& stop) {
    if (fits_locked(bytes, own)) return {};
    auto me = waiters_.insert(waiters_.end(), Waiter{bytes, own});
    held_by_waiting_ += own;
    // The others may now be waiting for each other only: let them look.
    ++generation_;
    room_.notify_all();
    std::expected<void, std::string> result;
    for (;;) {
        if (fits_locked(bytes, own)) break;
        if (stop.stop_requested()) {
            result = std::unexpected(std::string("the wait for room in the client's memory budget was stopped"));
            break;
        }
        if (stuck_locked()) {
            // A queued holder gives back first; else this wait fails.
            if (auto refusal = refuse_newest_locked()) {
                lock.unlock();
                refusal->refused(std::move(refusal->text));
                lock.lock();
                continue;
            }
            result = std::unexpected(budget_exceeded_message(capacity_, bytes));
            break;
        }
        const std::uint64_t seen = generation_;
        room_.wait(lock, stop, [&] { return generation_ != seen; });
    }
    held_by_waiting_ -= own;
    waiters_.erase(me);
    if (!result) {
        ++generation_;
        room_.notify_all();
    }
    return result;
}

bool MemoryBudget::stuck_locked() const {
    if (reserved_ == 0 || reserved_ > held_by_waiting_ + held_by_later_) return false;
    auto fits = [this](std::uint64_t bytes, std::uint64_t own) { return fits_locked(bytes, own); };
    if (std::ranges::any_of(waiters_, [&](const Waiter& w) { return fits(w.bytes, w.own); })) return false;
    return !std::ranges::any_of(later_, [&](const Later& l) { return fits(l.bytes, l.own); });
}

std::optional<MemoryBudget::Refusal> MemoryBudget::refuse_newest_locked() {
    for (auto it = later_.end(); it != later_.begin();) {
        --it;
        if (it->own == 0 || !it->refused) continue;
        Refusal refusal{std::move(it->refused), budget_exceeded_message(capacity_, it->bytes)};
        held_by_later_ -= it->own;
        later_.erase(it);
        return refusal;
    }
    return std::nullopt;
}

void MemoryBudget::run(std::list<std::pair<Reservation, Granted>>& grants, std::optional<Refusal>& refusal) {
    for (auto& [reservation, granted] : grants) {
        try {
            granted(std::move(reservation));
        } catch (const std::exception& e) {
            log_error("zavik::memory_budget", fmt::format("a granted reservation failed: {}", e.what()));
        } catch (...) {
            log_error("zavik::memory_budget", "a granted reservation failed");
        }
    }
    if (refusal) {
        try {
            refusal->refused(std::move(refusal->text));
        } catch (...) {
            log_error("zavik::memory_budget", "a refused reservation failed");
        }
    }
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    std::list<std::pair<Reservation, Granted>> grants;
    std::optional<Refusal> refusal;
    {
        std::lock_guard lock(mutex_);
        reserved_ -= std::min(bytes, reserved_);
        ++generation_;
        grants = grant_locked();
        if (grants.empty() && stuck_locked()) refusal = refuse_newest_locked();
    }
    room_.notify_all();
    run(grants, refusal);
}

std::list<std::pair<Reservation, MemoryBudget::Granted>> MemoryBudget::grant_locked() {
    std::list<std::pair<Reservation, Granted>> grants;
    for (auto it = later_.begin(); it != later_.end();) {
        if (!fits_locked(it->bytes, it->own)) {
            ++it;
            continue;
        }
        held_by_later_ -= it->own;
        take_locked(it->bytes);
        grants.emplace_back(Reservation(this, it->bytes), std::move(it->granted));
        it = later_.erase(it);
    }
    return grants;
}

std::optional<Reservation> MemoryBudget::try_reserve(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!fits_locked(bytes, 0)) return std::nullopt;
    take_locked(bytes);
    return Reservation(this, bytes);
}

std::expected<Reservation, std::string> MemoryBudget::reserve(std::uint64_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (auto waited = wait_locked(lock, bytes, 0, stop); !waited) return std::unexpected(std::move(waited.error()));
    take_locked(bytes);
    return Reservation(this, bytes);
}

void MemoryBudget::reserve_later(std::uint64_t bytes, Granted granted) {
    {
        std::lock_guard lock(mutex_);
        if (!fits_locked(bytes, 0)) {
            later_.push_back(Later{bytes, std::move(granted)});
            return;
        }
        take_locked(bytes);
    }
    granted(Reservation(this, bytes));
}

std::uint64_t MemoryBudget::grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused) {
    std::list<std::pair<Reservation, Granted>> grants;
    std::optional<Refusal> refusal;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = ++last_ticket_;
        if (fits_locked(bytes, own)) {
            take_locked(bytes);
            grants.emplace_back(Reservation(this, bytes), std::move(granted));
        } else {
            later_.push_back(Later{bytes, std::move(granted), own, std::move(refused), ticket});
            held_by_later_ += own;
            ++generation_;
            if (stuck_locked()) refusal = refuse_newest_locked();
        }
    }
    // Threads waiting may now be waiting on queued holders only.
    room_.notify_all();
    run(grants, refusal);
    return ticket;
}

bool MemoryBudget::withdraw(std::uint64_t ticket) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find_if(later_, [ticket](const Later& l) { return l.ticket == ticket && ticket != 0; });
        if (it == later_.end()) return false;
        held_by_later_ -= it->own;
        later_.erase(it);
        ++generation_;
    }
    room_.notify_all();
    return true;
}

std::uint64_t MemoryBudget::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

void MemoryBudget::set_capacity(std::uint64_t capacity) {
    {
        std::lock_guard lock(mutex_);
        capacity_ = capacity;
    }
    give_back(0);
}

std::uint64_t MemoryBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::uint64_t MemoryBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void MemoryBudget::reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = reserved_;
}

std::size_t MemoryBudget::queued() const {
    std::lock_guard lock(mutex_);
    return later_.size();
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::string MemoryBudget::exceeded_message(std::uint64_t bytes) const {
    return budget_exceeded_message(capacity(), bytes);
}

MemoryBudget& client_budget() {
    // Never destroyed: reservations may still be given back while the
    // process ends.
    static MemoryBudget* budget = std::make_unique<MemoryBudget>().release();
    return *budget;
}

}  // namespace zavik::base
