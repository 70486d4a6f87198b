#include "base/memory_budget.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace zavik::base {

std::string budget_exceeded_message(std::uint64_t capacity, std::uint64_t bytes) {
    return fmt::format("the client's memory budget of {} bytes has no room for {} more bytes", capacity, bytes);
}

namespace {

template <typename F>
void run_guarded(F&& f, std::string_view what) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            log_error("zavik::memory_budget", fmt::format("{}: {}", what, e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            log_error("zavik::memory_budget", std::string(what));
        } catch (...) {
        }
    }
}

}  // namespace

// ---- BudgetShare ----

std::uint64_t BudgetShare::capacity() const {
    std::lock_guard lock(budget_->mutex_);
    return capacity_;
}

std::uint64_t BudgetShare::reserved() const {
    std::lock_guard lock(budget_->mutex_);
    return reserved_;
}

std::uint64_t BudgetShare::peak() const {
    std::lock_guard lock(budget_->mutex_);
    return peak_;
}

// ---- Reservation ----

Reservation::~Reservation() { release(); }

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      share_(std::move(other.share_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        share_ = std::move(other.share_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool Reservation::try_grow(std::uint64_t more) {
    if (budget_ == nullptr || more == 0) return budget_ != nullptr;
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->fits_locked(more, bytes_, share_, nullptr)) return false;
    budget_->take_locked(more, share_);
    bytes_ += more;
    return true;
}

std::expected<void, std::string> Reservation::grow(std::uint64_t more, std::stop_token stop) {
    if (budget_ == nullptr) return std::unexpected(std::string("the reservation is empty"));
    if (more == 0) return {};
    MemoryBudget::Asks node;
    node.emplace_back();
    node.back().bytes = more;
    node.back().own = bytes_;
    node.back().share = share_;
    node.back().thread = true;
    std::unique_lock lock(budget_->mutex_);
    if (budget_->fits_locked(more, bytes_, share_, nullptr)) {
        budget_->take_locked(more, share_);
        bytes_ += more;
        return {};
    }
    auto ask = node.begin();
    budget_->asks_.splice(budget_->asks_.end(), node);
    if (auto waited = budget_->wait_locked(lock, ask, stop); !waited) return waited;
    bytes_ += more;
    return {};
}

void Reservation::force_grow(std::uint64_t more) {
    if (budget_ == nullptr || more == 0) return;
    std::lock_guard lock(budget_->mutex_);
    budget_->take_locked(more, share_);
    bytes_ += more;
}

void Reservation::shrink(std::uint64_t less) {
    if (budget_ == nullptr) return;
    less = std::min(less, bytes_);
    if (less == 0) return;
    bytes_ -= less;
    budget_->give_back(less, share_);
}

bool Reservation::try_resize(std::uint64_t bytes) {
    if (bytes < bytes_) {
        shrink(bytes_ - bytes);
        return true;
    }
    return try_grow(bytes - bytes_);
}

Reservation Reservation::split(std::uint64_t part) {
    if (budget_ == nullptr) return {};
    part = std::min(part, bytes_);
    bytes_ -= part;
    return Reservation(budget_, share_, part);
}

void Reservation::absorb(Reservation other) {
    if (other.budget_ == nullptr) return;
    if (budget_ == nullptr) {
        *this = std::move(other);
        return;
    }
    if (other.budget_ != budget_) {
        // Another budget's bytes cannot move here: take as many here, and
        // let the other budget have its own back.
        force_grow(other.bytes_);
        return;
    }
    other.move_to(share_);
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_ = nullptr;
    other.share_.reset();
}

void Reservation::move_to(Share share) {
    if (budget_ == nullptr || share == share_) return;
    {
        std::lock_guard lock(budget_->mutex_);
        if (share_) share_->reserved_ -= std::min(bytes_, share_->reserved_);
        if (share) {
            share->reserved_ += bytes_;
            share->peak_ = std::max(share->peak_, share->reserved_);
        }
    }
    // The old share may now have room for someone waiting on it.
    Share old = std::exchange(share_, std::move(share));
    budget_->give_back(0, old);
}

void Reservation::release() {
    if (budget_ == nullptr) return;
    MemoryBudget* budget = std::exchange(budget_, nullptr);
    std::uint64_t bytes = std::exchange(bytes_, 0);
    Share share = std::move(share_);
    budget->give_back(bytes, share);
}

// ---- MemoryBudget ----

MemoryBudget::MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}

MemoryBudget::~MemoryBudget() {
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        watchdog_.join();
    }
}

Share MemoryBudget::make_share(std::uint64_t capacity) {
    return Share(new BudgetShare(this, capacity));
}

bool MemoryBudget::share_fits_locked(const Share& share, std::uint64_t bytes, std::uint64_t own) const {
    if (!share || bytes == 0) return true;
    // Alone in its share, anything fits it.
    if (share->reserved_ <= own) return true;
    return share->reserved_ <= share->capacity_ && bytes <= share->capacity_ - share->reserved_;
}

bool MemoryBudget::fits_locked(std::uint64_t bytes, std::uint64_t own, const Share& share, const Ask* ask) const {
    if (bytes == 0) return true;
    if (!share_fits_locked(share, bytes, own)) return false;
    // Alone (nothing reserved but the asker's own bytes), anything fits.
    if (reserved_ <= own) return true;
    const std::uint64_t limit = capacity_ - std::min(floor_, capacity_);
    if (reserved_ > limit || bytes > limit - reserved_) return false;
    // The oldest request that waits for room keeps its claim on it.
    const Ask* head = nullptr;
    for (const Ask& other : asks_) {
        if (&other == ask) return true;  // older than every waiting one: no claim holds it back
        if (other.bytes == 0 || !share_fits_locked(other.share, other.bytes, other.own)) continue;
        if (other.own >= reserved_) continue;
        const std::uint64_t room = limit - reserved_;
        if (other.bytes > room) {
            head = &other;
            break;
        }
    }
    if (head == nullptr) return true;
    const std::uint64_t room = limit - reserved_;
    return bytes <= room && head->bytes <= room - bytes;
}

void MemoryBudget::take_locked(std::uint64_t bytes, const Share& share) {
    reserved_ += bytes;
    peak_ = std::max(peak_, reserved_);
    if (share) {
        share->reserved_ += bytes;
        share->peak_ = std::max(share->peak_, share->reserved_);
    }
}

std::optional<MemoryBudget::Clock::time_point> MemoryBudget::deadline_locked() const {
    if (!wait_limit_) return std::nullopt;
    return Clock::now() + *wait_limit_;
}

std::expected<void, std::string> MemoryBudget::wait_locked(std::unique_lock<std::mutex>& lock, Asks::iterator ask,
                                                           const std::stop_token& stop) {
    ask->ticket = ++last_ticket_;
    ask->deadline = deadline_locked();
    held_by_asking_ += ask->own;
    ++threads_waiting_;
    // The others may now be waiting for each other only: let them look.
    ++generation_;
    room_.notify_all();
    std::expected<void, std::string> result;
    for (;;) {
        if (fits_locked(ask->bytes, ask->own, ask->share, &*ask)) break;
        if (stop.stop_requested()) {
            result = std::unexpected(std::string("the wait for room in the client's memory budget was stopped"));
            break;
        }
        if (ask->deadline && Clock::now() >= *ask->deadline) {
            result = std::unexpected(budget_exceeded_message(capacity_, ask->bytes));
            break;
        }
        if (stuck_locked()) {
            // A queued holder gives back first; else this wait fails.
            Outcomes out;
            if (refuse_newest_locked(out)) {
                lock.unlock();
                run(out);
                lock.lock();
                continue;
            }
            result = std::unexpected(budget_exceeded_message(capacity_, ask->bytes));
            break;
        }
        const std::uint64_t seen = generation_;
        auto changed = [&] { return generation_ != seen; };
        if (ask->deadline) {
            room_.wait_until(lock, stop, *ask->deadline, changed);
        } else {
            room_.wait(lock, stop, changed);
        }
    }
    held_by_asking_ -= ask->own;
    --threads_waiting_;
    if (result) take_locked(ask->bytes, ask->share);
    Asks gone;
    gone.splice(gone.end(), asks_, ask);
    // Whoever this one held back may go now.
    ++generation_;
    Outcomes out;
    settle_locked(out);
    lock.unlock();
    room_.notify_all();
    run(out);
    gone.clear();
    lock.lock();
    return result;
}

bool MemoryBudget::stuck_locked() const {
    if (reserved_ == 0 || reserved_ > held_by_asking_) return false;
    return !std::ranges::any_of(asks_, [this](const Ask& a) { return fits_locked(a.bytes, a.own, a.share, &a); });
}

bool MemoryBudget::refuse_newest_locked(Outcomes& out) {
    for (auto it = asks_.end(); it != asks_.begin();) {
        --it;
        if (it->thread || it->own == 0 || !it->refused) continue;
        held_by_asking_ -= it->own;
        Asks node;
        node.splice(node.end(), asks_, it);
        // The refusal's text: built under the lock, so fall back to nothing
        // fancy when even that fails.
        Refusal refusal{std::move(node.back().refused), {}};
        try {
            refusal.text = budget_exceeded_message(capacity_, node.back().bytes);
            out.refused.push_back(std::move(refusal));
        } catch (...) {
            // No memory for the refusal: the holder stays queued instead.
            node.back().refused = std::move(refusal.refused);
            held_by_asking_ += node.back().own;
            asks_.splice(asks_.end(), node);
            return false;
        }
        // Its callbacks (and what they hold) go once the lock is let go.
        node.back().dropped = true;
        out.granted.splice(out.granted.end(), node);
        return true;
    }
    return false;
}

void MemoryBudget::settle_locked(Outcomes& out) {
    const auto now = Clock::now();
    for (auto it = asks_.begin(); it != asks_.end();) {
        auto next = std::next(it);
        if (it->thread) {
            it = next;
            continue;
        }
        if (fits_locked(it->bytes, it->own, it->share, &*it)) {
            held_by_asking_ -= it->own;
            take_locked(it->bytes, it->share);
            out.granted.splice(out.granted.end(), asks_, it);
        } else if (it->deadline && now >= *it->deadline && it->refused) {
            held_by_asking_ -= it->own;
            try {
                out.refused.push_back(Refusal{std::move(it->refused), budget_exceeded_message(capacity_, it->bytes)});
                it->dropped = true;
                out.granted.splice(out.granted.end(), asks_, it);
            } catch (...) {
                held_by_asking_ += it->own;
            }
        }
        it = next;
    }
    if (out.granted.empty() && stuck_locked()) refuse_newest_locked(out);
}

void MemoryBudget::run(Outcomes& out) {
    for (Ask& ask : out.granted) {
        if (ask.dropped || !ask.granted) continue;
        Reservation held(this, ask.share, ask.bytes);
        run_guarded([&] { ask.granted(std::move(held)); }, "a granted reservation failed");
    }
    for (Refusal& refusal : out.refused) {
        run_guarded([&] { refusal.refused(std::move(refusal.text)); }, "a refused reservation failed");
    }
    out.granted.clear();
    out.refused.clear();
}

void MemoryBudget::give_back(std::uint64_t bytes, const Share& share) {
    Outcomes out;
    {
        std::lock_guard lock(mutex_);
        reserved_ -= std::min(bytes, reserved_);
        if (share) share->reserved_ -= std::min(bytes, share->reserved_);
        ++generation_;
        settle_locked(out);
    }
    room_.notify_all();
    run(out);
}

std::optional<Reservation> MemoryBudget::try_reserve(std::uint64_t bytes, Share share) {
    std::lock_guard lock(mutex_);
    if (!fits_locked(bytes, 0, share, nullptr)) return std::nullopt;
    take_locked(bytes, share);
    return Reservation(this, std::move(share), bytes);
}

std::expected<Reservation, std::string> MemoryBudget::reserve(std::uint64_t bytes, std::stop_token stop,
                                                              Share share) {
    Asks node;
    node.emplace_back();
    node.back().bytes = bytes;
    node.back().share = share;
    node.back().thread = true;
    std::unique_lock lock(mutex_);
    if (!fits_locked(bytes, 0, share, nullptr)) {
        auto ask = node.begin();
        asks_.splice(asks_.end(), node);
        if (auto waited = wait_locked(lock, ask, stop); !waited) return std::unexpected(std::move(waited.error()));
        return Reservation(this, std::move(share), bytes);
    }
    take_locked(bytes, share);
    return Reservation(this, std::move(share), bytes);
}

Reservation MemoryBudget::reserve_small(std::uint64_t bytes, Share share) {
    std::lock_guard lock(mutex_);
    take_locked(bytes, share);
    return Reservation(this, std::move(share), bytes);
}

std::uint64_t MemoryBudget::reserve_later(std::uint64_t bytes, Granted granted, Refused refused, Share share) {
    return grow_later(0, bytes, std::move(granted), std::move(refused), std::move(share));
}

std::uint64_t MemoryBudget::grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused,
                                       Share share) {
    // Every node is made before the lock is taken: nothing that can fail
    // runs while the books are open.
    Asks node;
    node.emplace_back();
    Ask& ask = node.back();
    ask.bytes = bytes;
    ask.own = own;
    ask.share = std::move(share);
    ask.granted = std::move(granted);
    ask.refused = std::move(refused);
    Outcomes out;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = ++last_ticket_;
        ask.ticket = ticket;
        if (fits_locked(bytes, own, ask.share, nullptr)) {
            take_locked(bytes, ask.share);
            out.granted.splice(out.granted.end(), node);
        } else {
            if (ask.refused) ask.deadline = deadline_locked();
            held_by_asking_ += own;
            asks_.splice(asks_.end(), node);
            ++generation_;
            if (stuck_locked()) refuse_newest_locked(out);
            if (ask.deadline) watch_deadlines_locked();
        }
    }
    // Threads waiting may now be waiting on queued holders only.
    room_.notify_all();
    run(out);
    return ticket;
}

bool MemoryBudget::withdraw(std::uint64_t ticket) {
    Asks gone;
    Outcomes out;
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find_if(asks_, [ticket](const Ask& a) { return !a.thread && a.ticket == ticket; });
        if (ticket == 0 || it == asks_.end()) return false;
        held_by_asking_ -= it->own;
        gone.splice(gone.end(), asks_, it);
        ++generation_;
        // It may have held back others.
        settle_locked(out);
    }
    room_.notify_all();
    run(out);
    return true;
}

void MemoryBudget::watch_deadlines_locked() {
    if (!watchdog_.joinable()) {
        try {
            watchdog_ = std::jthread([this](std::stop_token stop) { watchdog(stop); });
        } catch (...) {
            // No thread: queued requests wait for room instead of a deadline.
            return;
        }
    }
    ++deadline_generation_;
    deadline_changed_.notify_all();
}

void MemoryBudget::watchdog(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        std::optional<Clock::time_point> next;
        for (const Ask& ask : asks_) {
            if (!ask.thread && ask.deadline && ask.refused && (!next || *ask.deadline < *next)) next = ask.deadline;
        }
        const std::uint64_t seen = deadline_generation_;
        auto changed = [&] { return deadline_generation_ != seen; };
        if (!next) {
            deadline_changed_.wait(lock, stop, changed);
            continue;
        }
        if (Clock::now() < *next) {
            deadline_changed_.wait_until(lock, stop, *next, changed);
            continue;
        }
        Outcomes out;
        settle_locked(out);
        lock.unlock();
        room_.notify_all();
        run(out);
        lock.lock();
    }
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
    give_back(0, {});
}

void MemoryBudget::set_floor(std::uint64_t floor) {
    {
        std::lock_guard lock(mutex_);
        floor_ = floor;
    }
    give_back(0, {});
}

std::uint64_t MemoryBudget::floor() const {
    std::lock_guard lock(mutex_);
    return floor_;
}

void MemoryBudget::set_small_bytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    small_bytes_ = bytes;
}

bool MemoryBudget::is_small(std::uint64_t bytes) const {
    std::lock_guard lock(mutex_);
    return bytes <= small_bytes_;
}

void MemoryBudget::set_wait_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(mutex_);
    wait_limit_ = limit;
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
    return asks_.size() - threads_waiting_;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return threads_waiting_;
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
