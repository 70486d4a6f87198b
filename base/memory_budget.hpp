#pragma once
// One budget of bytes for the whole client: what every page call, child and
// window makes the client hold for them is reserved here before it is
// allocated, and given back when it goes (a Reservation gives back its bytes
// when it is destroyed, on every path). A reservation is an account of what
// is really held: it travels with its bytes (moved, split, absorbed into the
// next holder's), never given back and asked for again.
//
// Three ways to ask:
// - try_reserve: now or never, for the loop thread and other places that
//   cannot wait;
// - reserve / Reservation::grow: the calling thread waits for room, for
//   producers that can be held (a child's reader, a forwarder). A wait that
//   could never end (every reserved byte is held by threads that are
//   themselves waiting here) fails at once instead;
// - reserve_later / grow_later: the request is queued and `granted` is
//   called once there is room, so that a page call waits without holding a
//   thread.
// Every wait ends: past the budget's wait limit a waiting thread fails and a
// queued request is refused, with the budget's text.
//
// Room is shared fairly: while the oldest waiting request does not fit,
// later requests leave it the room it waits for, so a large ask is not
// starved by small ones that keep coming. A share (make_share) bounds one
// holder (a window's page, a child, a request) inside the budget, so that
// it meets its own bound and not everyone's. The floor is room that only
// small answers take (reserve_small), which are never refused.
//
// A request larger than the whole budget (or its share) is granted when
// nothing else is reserved (in it): what one call alone could do, it can
// still do alone. A request of zero bytes always fits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace zavik::base {

inline constexpr std::uint64_t kDefaultMemoryBudgetBytes = std::uint64_t{1} << 30;

// "the client's memory budget of {capacity} bytes has no room for {bytes} more bytes"
std::string budget_exceeded_message(std::uint64_t capacity, std::uint64_t bytes);

class MemoryBudget;

// A bound inside a budget for one holder. Its books are kept under the
// budget's lock; it lives while any reservation in it does.
class BudgetShare {
public:
    std::uint64_t capacity() const;
    std::uint64_t reserved() const;
    // The most reserved in it at once.
    std::uint64_t peak() const;

private:
    friend class MemoryBudget;
    friend class Reservation;
    BudgetShare(MemoryBudget* budget, std::uint64_t capacity) : budget_(budget), capacity_(capacity) {}

    MemoryBudget* budget_;
    std::uint64_t capacity_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_ = 0;
};
using Share = std::shared_ptr<BudgetShare>;

// Bytes taken from a budget (and from a share of it); move-only, given back
// when destroyed.
class Reservation {
public:
    Reservation() = default;
    ~Reservation();
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return budget_ != nullptr; }
    MemoryBudget* budget() const { return budget_; }
    const Share& share() const { return share_; }

    // Adds `more` bytes if they fit now (or if this reservation is all that
    // is reserved).
    bool try_grow(std::uint64_t more);
    // Adds `more` bytes, waiting for room; fails with the budget's text when
    // the wait cannot end or passes the wait limit, or when `stop` is
    // requested.
    std::expected<void, std::string> grow(std::uint64_t more, std::stop_token stop = {});
    // Adds `more` bytes at once, past the capacity if need be: for small
    // answers, which always go.
    void force_grow(std::uint64_t more);
    // Gives back `less` bytes (at most all of them).
    void shrink(std::uint64_t less);
    // Grows or shrinks to exactly `bytes`, growing as try_grow does.
    bool try_resize(std::uint64_t bytes);
    // Moves `part` of the bytes (at most all of them) into a reservation of
    // their own, in the same share.
    Reservation split(std::uint64_t part);
    // Takes `other`'s bytes into this one (which takes `other`'s budget
    // when empty); the bytes move into this one's share.
    void absorb(Reservation other);
    // Moves the bytes into another share of the same budget, at once.
    void move_to(Share share);
    // Gives back every byte; the reservation is empty afterwards.
    void release();

private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, Share share, std::uint64_t bytes)
        : budget_(budget), share_(std::move(share)), bytes_(bytes) {}

    MemoryBudget* budget_ = nullptr;
    Share share_;
    std::uint64_t bytes_ = 0;
};

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity = kDefaultMemoryBudgetBytes);
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    using Granted = std::move_only_function<void(Reservation)>;
    using Refused = std::move_only_function<void(std::string)>;

    // A new share of `capacity` bytes.
    Share make_share(std::uint64_t capacity);

    // The bytes now, or nothing.
    std::optional<Reservation> try_reserve(std::uint64_t bytes, Share share = {});
    // The bytes, waiting for room on the calling thread; fails with the
    // budget's text when the wait cannot end or passes the wait limit, or
    // when `stop` is requested.
    std::expected<Reservation, std::string> reserve(std::uint64_t bytes, std::stop_token stop = {},
                                                    Share share = {});
    // The bytes at once: in the floor, and past the capacity when even the
    // floor is full. For small answers (is_small), which always go.
    Reservation reserve_small(std::uint64_t bytes, Share share = {});
    // Calls `granted` with the bytes once they fit: at once on the calling
    // thread when they do now, else on the thread that makes room. `granted`
    // should only hand its work on (start a task, post a message). With
    // `refused`, a request still queued at the wait limit is refused with
    // the budget's text instead. Exactly one of them is called, unless the
    // request is withdrawn first. Returns its ticket.
    std::uint64_t reserve_later(std::uint64_t bytes, Granted granted, Refused refused = {}, Share share = {});
    // As reserve_later, for a holder that already holds `own` bytes (in
    // `share`) and waits for `bytes` more without a thread (a paused
    // transfer): alone with its own bytes it fits, and when every reserved
    // byte is held by holders that wait here and none of them fits, no byte
    // would come back, so the newest such holder is refused with the
    // budget's text (and should give back what it holds).
    std::uint64_t grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused,
                             Share share = {});
    // Takes a queued request back; false when it was granted or refused
    // already.
    bool withdraw(std::uint64_t ticket);

    std::uint64_t capacity() const;
    // A new capacity; waiting requests that now fit are granted.
    void set_capacity(std::uint64_t capacity);
    // Room that only reserve_small takes (0 by default).
    void set_floor(std::uint64_t floor);
    std::uint64_t floor() const;
    // What counts as small (reserve_small's callers ask is_small).
    void set_small_bytes(std::uint64_t bytes);
    bool is_small(std::uint64_t bytes) const;
    // The longest wait for room (none by default: a wait ends when room
    // comes, or when it cannot come).
    void set_wait_limit(std::optional<std::chrono::milliseconds> limit);
    std::uint64_t reserved() const;
    // The most that was reserved at once since the last reset_peak.
    std::uint64_t peak() const;
    void reset_peak();
    // Requests queued by reserve_later or grow_later and not yet granted.
    std::size_t queued() const;
    // Threads waiting in reserve or grow.
    std::size_t waiting() const;

    std::string exceeded_message(std::uint64_t bytes) const;

private:
    friend class Reservation;
    friend class BudgetShare;
    using Clock = std::chrono::steady_clock;
    // One waiting request: a thread in reserve or grow, or a queued one.
    struct Ask {
        std::uint64_t ticket = 0;
        std::uint64_t bytes = 0;
        // What the asker already holds (in its share too).
        std::uint64_t own = 0;
        Share share;
        bool thread = false;
        Granted granted;
        Refused refused;
        std::optional<Clock::time_point> deadline;
        // Refused or withdrawn: its callbacks are dropped unrun.
        bool dropped = false;
    };
    using Asks = std::list<Ask>;
    struct Refusal {
        Refused refused;
        std::string text;
    };
    // Callbacks taken under the lock, run once it is released.
    struct Outcomes {
        Asks granted;
        std::list<Refusal> refused;
    };

    bool share_fits_locked(const Share& share, std::uint64_t bytes, std::uint64_t own) const;
    // Whether `bytes` more fit beside `own` already held; `ask` (if any) is
    // the request asking, which the oldest waiting request's claim does not
    // hold back when it is that request.
    bool fits_locked(std::uint64_t bytes, std::uint64_t own, const Share& share, const Ask* ask) const;
    void take_locked(std::uint64_t bytes, const Share& share);
    void give_back(std::uint64_t bytes, const Share& share);
    // Waits until the ask fits; the ask is in asks_ while it waits.
    std::expected<void, std::string> wait_locked(std::unique_lock<std::mutex>& lock, Asks::iterator ask,
                                                 const std::stop_token& stop);
    // Takes the queued requests that fit now, the ones past their deadline,
    // and a refusal when no byte can come back.
    void settle_locked(Outcomes& out);
    // Whether no byte can come back: every reserved byte is held by holders
    // that wait here, and none of them fits.
    bool stuck_locked() const;
    // Takes the newest queued holder that holds bytes, to be refused.
    bool refuse_newest_locked(Outcomes& out);
    void run(Outcomes& out);
    std::optional<Clock::time_point> deadline_locked() const;
    void watch_deadlines_locked();
    void watchdog(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any room_;
    std::uint64_t capacity_;
    std::uint64_t floor_ = 0;
    std::uint64_t small_bytes_ = 0;
    std::optional<std::chrono::milliseconds> wait_limit_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_ = 0;
    Asks asks_;
    std::size_t threads_waiting_ = 0;
    // Bytes held by the askers in asks_.
    std::uint64_t held_by_asking_ = 0;
    // Counts every change that may let a waiter go on.
    std::uint64_t generation_ = 0;
    std::uint64_t last_ticket_ = 0;
    // Refuses queued requests at their deadline; started with the first one.
    std::condition_variable_any deadline_changed_;
    std::uint64_t deadline_generation_ = 0;
    std::jthread watchdog_;
};

// The client's one budget (kDefaultMemoryBudgetBytes until start-up sets
// the deployment's capacity, floor and wait limit).
MemoryBudget& client_budget();

}  // namespace zavik::base
