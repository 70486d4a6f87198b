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

BudgetShare::~BudgetShare() {
    // Nothing is reserved in it any more, so what it kept goes back.
    if (wanted_ == 0 && guarantee_ == 0) return;
    {
        std::lock_guard lock(budget_->mutex_);
        budget_->short_.remove(this);
        wanted_ = 0;
        budget_->lower_guarantee_locked(*this, guarantee_);
        std::erase_if(budget_->returning_, [this](const MemoryBudget::Returning& r) { return r.share == this; });
        budget_->grant_guarantees_locked();
    }
    // What it kept may let others go on.
    budget_->give_back(0, {});
}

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

std::uint64_t BudgetShare::guarantee() const {
    std::lock_guard lock(budget_->mutex_);
    return guarantee_;
}

void BudgetShare::set_guarantee(std::uint64_t bytes) {
    if (parent_) return;
    {
        std::lock_guard lock(budget_->mutex_);
        wanted_ = bytes;
        budget_->short_.remove(this);
        if (guarantee_ > wanted_) {
            // What it holds stays kept until it goes: only the rest is given
            // back now.
            const std::uint64_t keep = std::max(wanted_, std::min(guarantee_, reserved_));
            budget_->lower_guarantee_locked(*this, guarantee_ - keep);
        }
        if (guarantee_ < wanted_) budget_->short_.push_back(this);
        budget_->grant_guarantees_locked();
    }
    // What it no longer keeps may let others go on.
    budget_->give_back(0, {});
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

bool Reservation::try_grow_floor(std::uint64_t more) {
    if (budget_ == nullptr || more == 0) return budget_ != nullptr;
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->fits_locked(more, bytes_, share_, nullptr, true)) return false;
    budget_->take_locked(more, share_);
    bytes_ += more;
    return true;
}

std::expected<void, std::string> Reservation::grow(std::uint64_t more, std::stop_token stop) {
    return grow_until(more, MemoryBudget::Clock::time_point::max(), std::move(stop));
}

std::expected<void, std::string> Reservation::grow_until(std::uint64_t more,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::stop_token stop) {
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
    ask->deadline = budget_->deadline_locked(deadline);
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
        budget_->detach_locked(bytes_, share_);
        budget_->attach_locked(bytes_, share);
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

Share MemoryBudget::make_share(std::uint64_t capacity, Share parent, std::uint64_t guarantee) {
    Share share(new BudgetShare(this, capacity, std::move(parent), guarantee));
    if (share->wanted_ > 0) {
        std::lock_guard lock(mutex_);
        short_.push_back(share.get());
        grant_guarantees_locked();
    }
    return share;
}

void MemoryBudget::lower_guarantee_locked(BudgetShare& s, std::uint64_t bytes) {
    bytes = std::min(bytes, s.guarantee_);
    if (bytes == 0) return;
    unused_ -= std::min(s.unused_locked(), unused_);
    const std::uint64_t from_free = s.guarantee_ - s.from_pool_;
    const std::uint64_t to_pool = bytes > from_free ? bytes - from_free : 0;
    s.guarantee_ -= bytes;
    s.from_pool_ -= to_pool;
    promised_out_ -= std::min(to_pool, promised_out_);
    unused_ += s.unused_locked();
}

void MemoryBudget::grant_guarantees_locked() {
    for (auto it = short_.begin(); it != short_.end();) {
        BudgetShare* s = *it;
        unused_ -= std::min(s->unused_locked(), unused_);
        std::uint64_t need = s->wanted_ > s->guarantee_ ? s->wanted_ - s->guarantee_ : 0;
        // What was promised is its own first.
        const std::uint64_t pooled = std::min(need, promised_free_locked());
        s->guarantee_ += pooled;
        s->from_pool_ += pooled;
        promised_out_ += pooled;
        need -= pooled;
        // What it holds beyond what it keeps is taken already: keeping it
        // takes no one's room.
        const std::uint64_t held = std::min(need, s->reserved_ > s->guarantee_ ? s->reserved_ - s->guarantee_ : 0);
        s->guarantee_ += held;
        need -= held;
        unused_ += s->unused_locked();
        // The rest out of room that nobody holds, keeps or is promised.
        const std::uint64_t limit = capacity_ - std::min(floor_, capacity_);
        const std::uint64_t taken = footprint_locked();
        const std::uint64_t free = limit > taken ? limit - taken : 0;
        const std::uint64_t more = std::min(need, free);
        unused_ -= std::min(s->unused_locked(), unused_);
        s->guarantee_ += more;
        unused_ += s->unused_locked();
        need -= more;
        if (need == 0) {
            it = short_.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t MemoryBudget::kept() const {
    std::lock_guard lock(mutex_);
    return unused_ + promised_free_locked();
}

void MemoryBudget::set_promised(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        promised_ = bytes;
        grant_guarantees_locked();
    }
    give_back(0, {});
}

std::uint64_t MemoryBudget::promised() const {
    std::lock_guard lock(mutex_);
    return promised_free_locked();
}

namespace {

const BudgetShare* top_of(const Share& share) {
    const BudgetShare* top = share.get();
    while (top != nullptr && top->parent()) top = top->parent().get();
    return top;
}

}  // namespace

bool MemoryBudget::share_fits_locked(const Share& share, std::uint64_t bytes, std::uint64_t own) const {
    if (bytes == 0) return true;
    for (const BudgetShare* s = share.get(); s != nullptr; s = s->parent_.get()) {
        // Alone in its share, anything fits it.
        if (s->reserved_ <= own) continue;
        if (s->reserved_ > s->capacity_ || bytes > s->capacity_ - s->reserved_) return false;
    }
    return true;
}

namespace {

// How much more room a top share takes when it holds `bytes` more: nothing
// within what it keeps unheld.
std::uint64_t growth_of(const BudgetShare* top, std::uint64_t reserved, std::uint64_t guarantee, std::uint64_t bytes) {
    if (top == nullptr || reserved >= guarantee) return bytes;
    const std::uint64_t unused = guarantee - reserved;
    return bytes > unused ? bytes - unused : 0;
}

}  // namespace

bool MemoryBudget::budget_fits_locked(std::uint64_t bytes, const Share& share, bool floor) const {
    if (bytes == 0) return true;
    const BudgetShare* top = top_of(share);
    const std::uint64_t growth =
        top != nullptr ? growth_of(top, top->reserved_, top->guarantee_, bytes) : bytes;
    // Within what it keeps: its own, whatever the others hold.
    if (growth == 0) return true;
    // Beyond it, only room that nobody holds, keeps or is promised; the
    // floor is held back, but for floor asks, only for what of it is
    // unused (the held bytes that passed into it count in the footprint).
    const std::uint64_t limit = floor ? capacity_ : capacity_ - std::min(floor_, capacity_);
    const std::uint64_t taken = footprint_locked();
    return taken <= limit && growth <= limit - taken;
}

bool MemoryBudget::fits_locked(std::uint64_t bytes, std::uint64_t own, const Share& share, const Ask* ask,
                               bool floor) const {
    if (bytes == 0) return true;
    if (!share_fits_locked(share, bytes, own)) return false;
    if (!budget_fits_locked(bytes, share, floor)) return false;
    // The oldest waiting ask of the same top share that does not fit keeps
    // its claim: later ones of that share wait behind it. Other top shares'
    // asks are not its to hold back, nor an ask within what its share
    // keeps, nor asks of the budget alone (they are no group).
    const BudgetShare* top = top_of(share);
    if (top == nullptr || growth_of(top, top->reserved_, top->guarantee_, bytes) == 0) return true;
    for (const Ask& other : asks_) {
        if (&other == ask) return true;  // older than every waiting one: no claim holds it back
        if (other.settled || other.dropped || other.refused_now || other.bytes == 0 || top_of(other.share) != top) {
            continue;
        }
        if (!share_fits_locked(other.share, other.bytes, other.own)) continue;
        if (!budget_fits_locked(other.bytes, other.share, other.floor)) return false;
    }
    return true;
}

void MemoryBudget::attach_locked(std::uint64_t bytes, const Share& share) {
    for (BudgetShare* s = share.get(); s != nullptr; s = s->parent_.get()) {
        if (!s->parent_) unused_ -= std::min(s->unused_locked(), unused_);
        s->reserved_ += bytes;
        s->peak_ = std::max(s->peak_, s->reserved_);
        if (!s->parent_) unused_ += s->unused_locked();
    }
}

void MemoryBudget::detach_locked(std::uint64_t bytes, const Share& share) {
    for (BudgetShare* s = share.get(); s != nullptr; s = s->parent_.get()) {
        if (!s->parent_) unused_ -= std::min(s->unused_locked(), unused_);
        s->reserved_ -= std::min(bytes, s->reserved_);
        if (!s->parent_) {
            unused_ += s->unused_locked();
            // A share that keeps more than it asks for (a closed window's)
            // keeps only what it still holds.
            if (s->guarantee_ > s->wanted_) {
                const std::uint64_t keep = std::max(s->wanted_, s->reserved_);
                if (s->guarantee_ > keep) lower_guarantee_locked(*s, s->guarantee_ - keep);
            }
        }
    }
}

void MemoryBudget::take_locked(std::uint64_t bytes, const Share& share) {
    reserved_ += bytes;
    peak_ = std::max(peak_, reserved_);
    attach_locked(bytes, share);
}

std::optional<MemoryBudget::Clock::time_point> MemoryBudget::deadline_locked(
    std::optional<Clock::time_point> deadline) const {
    if (deadline && *deadline == Clock::time_point::max()) deadline.reset();
    if (!wait_limit_) return deadline;
    const auto limit = now_locked() + *wait_limit_;
    return deadline ? std::min(*deadline, limit) : limit;
}

std::expected<void, std::string> MemoryBudget::wait_locked(std::unique_lock<std::mutex>& lock, Asks::iterator ask,
                                                           const std::stop_token& stop) {
    ask->ticket = ++last_ticket_;
    held_by_asking_ += ask->own;
    ++threads_waiting_;
    // The others may now be waiting for each other only: let them look.
    ++generation_;
    room_.notify_all();
    std::expected<void, std::string> result;
    for (;;) {
        // Its bytes are taken for it in its turn, by whoever made room.
        if (ask->settled) break;
        if (ask->refused_now) {
            result = std::unexpected(budget_exceeded_message(capacity_, ask->bytes));
            break;
        }
        if (fits_locked(ask->bytes, ask->own, ask->share, &*ask, ask->floor)) {
            take_locked(ask->bytes, ask->share);
            held_by_asking_ -= ask->own;
            ask->settled = true;
            break;
        }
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
        auto changed = [&] { return generation_ != seen || ask->settled || ask->refused_now; };
        if (ask->deadline) {
            room_.wait_until(lock, stop, *ask->deadline, changed);
        } else {
            room_.wait(lock, stop, changed);
        }
    }
    if (!ask->settled && !ask->refused_now) held_by_asking_ -= ask->own;
    --threads_waiting_;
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
    return !std::ranges::any_of(asks_, [this](const Ask& a) {
        return !a.settled && !a.dropped && !a.refused_now && fits_locked(a.bytes, a.own, a.share, &a, a.floor);
    });
}

bool MemoryBudget::refuse_newest_locked(Outcomes& out) {
    for (auto it = asks_.end(); it != asks_.begin();) {
        --it;
        if (it->thread || it->dropped || it->own == 0 || !it->refused || it->refusal.empty()) continue;
        held_by_asking_ -= it->own;
        it->refusal.back().refused = std::move(it->refused);
        out.refused.splice(out.refused.end(), it->refusal);
        // Its callbacks (and what they hold) go once the lock is let go.
        it->dropped = true;
        out.granted.splice(out.granted.end(), asks_, it);
        return true;
    }
    return false;
}

void MemoryBudget::settle_locked(Outcomes& out) {
    // One order for threads and queued asks: each, oldest first, takes its
    // bytes once they fit, and a thread finds them taken when it wakes.
    const auto now = now_locked();
    bool settled_thread = false;
    for (auto it = asks_.begin(); it != asks_.end();) {
        auto next = std::next(it);
        if (it->settled || it->dropped || it->refused_now) {
            it = next;
            continue;
        }
        if (fits_locked(it->bytes, it->own, it->share, &*it, it->floor)) {
            held_by_asking_ -= it->own;
            take_locked(it->bytes, it->share);
            if (it->thread) {
                it->settled = true;
                settled_thread = true;
            } else {
                out.granted.splice(out.granted.end(), asks_, it);
            }
        } else if (!it->thread && it->deadline && now >= *it->deadline && it->refused && !it->refusal.empty()) {
            held_by_asking_ -= it->own;
            it->refusal.back().refused = std::move(it->refused);
            out.refused.splice(out.refused.end(), it->refusal);
            it->dropped = true;
            out.granted.splice(out.granted.end(), asks_, it);
        }
        it = next;
    }
    // What this pass granted may still leave the oldest grower short of
    // room its younger ones hold: make way for it now, not at the next event.
    const bool moved = !out.granted.empty() || settled_thread;
    if (make_way_locked(out)) {
        settled_thread = true;  // a thread may have been refused: let it wake
    } else if (!moved && stuck_locked()) {
        refuse_newest_locked(out);
    }
    if (settled_thread) ++generation_;
}

void MemoryBudget::refuse_locked(Asks::iterator it, Outcomes& out) {
    held_by_asking_ -= std::min(it->own, held_by_asking_);
    if (it->own > 0) {
        try {
            returning_.push_back(Returning{it->share.get(), it->own});
        } catch (...) {
            // Without the note, more may be refused for it: never fewer.
        }
    }
    if (it->thread) {
        it->refused_now = true;
        return;
    }
    it->refusal.back().refused = std::move(it->refused);
    out.refused.splice(out.refused.end(), it->refusal);
    it->dropped = true;
    out.granted.splice(out.granted.end(), asks_, it);
}

bool MemoryBudget::make_way_locked(Outcomes& out) {
    // The oldest waiting grower, and the younger ones that could make way.
    auto oldest = std::ranges::find_if(asks_, [](const Ask& a) {
        return !a.settled && !a.dropped && !a.refused_now && a.own > 0 && a.bytes > 0;
    });
    if (oldest == asks_.end()) return false;
    auto refusable = [](const Ask& a) {
        return !a.settled && !a.dropped && !a.refused_now && a.own > 0 && (a.thread || (a.refused && !a.refusal.empty()));
    };
    // Would it fit once the bytes on their way back and those of the
    // youngest growers are back? Tried by taking them out of the books for
    // a moment, youngest first, just as many as it needs.
    struct Out {
        std::uint64_t bytes;
        BudgetShare* share;
    };
    std::vector<Out> taken;
    auto take_out = [&](std::uint64_t bytes, BudgetShare* share) {
        // No more than is held there (a note may be stale).
        bytes = std::min(bytes, share != nullptr ? share->reserved_ : reserved_);
        taken.push_back(Out{bytes, share});
        reserved_ -= std::min(bytes, reserved_);
        for (BudgetShare* s = share; s != nullptr; s = s->parent_.get()) {
            if (!s->parent_) unused_ -= std::min(s->unused_locked(), unused_);
            s->reserved_ -= std::min(bytes, s->reserved_);
            if (!s->parent_) unused_ += s->unused_locked();
        }
    };
    bool fits = false;
    bool chose = false;
    std::vector<Asks::iterator> chosen;
    try {
        taken.reserve(returning_.size() + 8);
        // The bytes already on their way back count as back.
        for (const Returning& r : returning_) take_out(r.bytes, r.share);
        auto oldest_fits = [&] {
            return share_fits_locked(oldest->share, oldest->bytes, oldest->own) &&
                   budget_fits_locked(oldest->bytes, oldest->share, oldest->floor);
        };
        fits = oldest_fits();
        if (!fits) {
            for (auto it = asks_.end(); it != std::next(oldest);) {
                --it;
                if (!refusable(*it)) continue;
                chosen.push_back(it);
                take_out(it->own, it->share.get());
                if (oldest_fits()) {
                    chose = true;
                    break;
                }
            }
        }
    } catch (...) {
        // No memory to weigh it: nobody is refused.
        chose = false;
    }
    // The books as they were.
    for (const Out& o : taken) {
        reserved_ += o.bytes;
        for (BudgetShare* s = o.share; s != nullptr; s = s->parent_.get()) {
            if (!s->parent_) unused_ -= std::min(s->unused_locked(), unused_);
            s->reserved_ += o.bytes;
            if (!s->parent_) unused_ += s->unused_locked();
        }
    }
    if (fits || !chose) return false;
    for (auto it : chosen) refuse_locked(it, out);
    return true;
}

void MemoryBudget::run(Outcomes& out) {
    for (Ask& ask : out.granted) {
        if (ask.dropped) continue;
        // Taken for it already: with no one to take them, the bytes go back.
        Reservation held(this, ask.share, ask.bytes);
        if (ask.granted) run_guarded([&] { ask.granted(std::move(held)); }, "a granted reservation failed");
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
        detach_locked(bytes, share);
        // Bytes of growers refused to make way come back here.
        for (auto it = returning_.begin(); it != returning_.end() && bytes > 0;) {
            if (it->share != share.get()) {
                ++it;
                continue;
            }
            const std::uint64_t back = std::min(bytes, it->bytes);
            it->bytes -= back;
            bytes -= back;
            it = it->bytes == 0 ? returning_.erase(it) : std::next(it);
        }
        ++generation_;
        if (!short_.empty()) grant_guarantees_locked();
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

std::optional<Reservation> MemoryBudget::try_reserve_floor(std::uint64_t bytes, Share share) {
    std::lock_guard lock(mutex_);
    if (!fits_locked(bytes, 0, share, nullptr, true)) return std::nullopt;
    take_locked(bytes, share);
    return Reservation(this, std::move(share), bytes);
}

std::expected<Reservation, std::string> MemoryBudget::reserve(std::uint64_t bytes, std::stop_token stop,
                                                              Share share) {
    return reserve_in(bytes, stop, std::move(share), std::nullopt);
}

std::expected<Reservation, std::string> MemoryBudget::reserve_until(std::uint64_t bytes, Clock::time_point deadline,
                                                                    std::stop_token stop, Share share) {
    return reserve_in(bytes, stop, std::move(share), deadline);
}

std::expected<Reservation, std::string> MemoryBudget::reserve_in(std::uint64_t bytes, const std::stop_token& stop,
                                                                 Share share,
                                                                 std::optional<Clock::time_point> deadline) {
    Asks node;
    node.emplace_back();
    node.back().bytes = bytes;
    node.back().share = share;
    node.back().thread = true;
    std::unique_lock lock(mutex_);
    if (!fits_locked(bytes, 0, share, nullptr)) {
        auto ask = node.begin();
        ask->deadline = deadline_locked(deadline);
        asks_.splice(asks_.end(), node);
        if (auto waited = wait_locked(lock, ask, stop); !waited) return std::unexpected(std::move(waited.error()));
        return Reservation(this, std::move(share), bytes);
    }
    take_locked(bytes, share);
    return Reservation(this, std::move(share), bytes);
}

std::uint64_t MemoryBudget::reserve_later(std::uint64_t bytes, Granted granted, Refused refused, Share share,
                                          std::optional<Clock::time_point> deadline) {
    return grow_later(0, bytes, std::move(granted), std::move(refused), std::move(share), deadline);
}

std::uint64_t MemoryBudget::reserve_later_floor(std::uint64_t bytes, Granted granted, Refused refused, Share share,
                                                std::optional<Clock::time_point> deadline) {
    return queue_ask(0, bytes, std::move(granted), std::move(refused), std::move(share), deadline, true);
}

std::uint64_t MemoryBudget::grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused,
                                       Share share, std::optional<Clock::time_point> deadline) {
    return queue_ask(own, bytes, std::move(granted), std::move(refused), std::move(share), deadline, false);
}

std::uint64_t MemoryBudget::queue_ask(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused,
                                      Share share, std::optional<Clock::time_point> deadline, bool floor) {
    // Every node is made before the lock is taken, its refusal too: nothing
    // that can fail runs while the books are open.
    Asks node;
    node.emplace_back();
    Ask& ask = node.back();
    ask.bytes = bytes;
    ask.own = own;
    ask.share = std::move(share);
    ask.granted = std::move(granted);
    ask.refused = std::move(refused);
    ask.floor = floor;
    if (ask.refused) ask.refusal.push_back(Refusal{{}, exceeded_message(bytes)});
    Outcomes out;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = ++last_ticket_;
        ask.ticket = ticket;
        if (fits_locked(bytes, own, ask.share, nullptr, floor)) {
            take_locked(bytes, ask.share);
            out.granted.splice(out.granted.end(), node);
        } else {
            if (ask.refused) ask.deadline = deadline_locked(deadline);
            held_by_asking_ += own;
            const bool deadline = ask.deadline.has_value();
            asks_.splice(asks_.end(), node);
            ++generation_;
            // Its bytes may be what an older grower waits for, or no byte
            // may come back any more.
            settle_locked(out);
            if (deadline) watch_deadlines_locked();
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

MemoryBudget::Clock::time_point MemoryBudget::now_locked() const { return clock_ ? clock_() : Clock::now(); }

void MemoryBudget::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(now);
}

void MemoryBudget::expire() { give_back(0, {}); }

void MemoryBudget::watch_deadlines_locked() {
    // A budget on a clock of its own is stepped by whoever steps the clock.
    if (clock_) return;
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

std::optional<std::chrono::milliseconds> MemoryBudget::wait_limit() const {
    std::lock_guard lock(mutex_);
    return wait_limit_;
}

std::optional<MemoryBudget::Clock::time_point> MemoryBudget::deadline_from_now() const {
    std::lock_guard lock(mutex_);
    return deadline_locked(std::nullopt);
}

std::uint64_t MemoryBudget::small_bytes() const {
    std::lock_guard lock(mutex_);
    return small_bytes_;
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
    // 1 GiB, config/limits.hpp's default, until start-up applies the
    // deployment's (this layer cannot read that table).
    static MemoryBudget* budget = std::make_unique<MemoryBudget>(std::uint64_t{1} << 30).release();
    return *budget;
}

}  // namespace zavik::base
