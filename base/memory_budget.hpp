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
// A share (make_share) bounds one holder (a window's page, a child, a
// request) inside the budget, so that it meets its own bound and not
// everyone's. Shares nest: a child's or a request's share lies inside its
// page's, and what it holds counts in both. A top share may also keep a
// guarantee: room that no other holder can take, whatever they hold. Room
// can be promised before its holders exist (set_promised: the guarantees of
// windows not open yet); a top share takes its guarantee out of what is
// promised first, then out of room that nobody holds, keeps or is promised.
// Beyond its guarantee a share borrows only what nobody keeps or is
// promised, up to its capacity. The floor is room that only asks made for
// it take (Admit::floor: fixed, short texts such as refusals); it is held
// back from other asks only for what of it is unused. An ask without a
// share is the budget's alone: it borrows as a share without a guarantee.
//
// Waiting asks, threads and queued ones alike, are served in one order.
// While the oldest waiting ask of a top share does not fit, later asks of
// the same top share leave it the room it waits for, so a large ask is not
// starved by small ones of its own page; another top share's asks that fit
// are never held back by it, nor is an ask within its own guarantee. When
// the oldest waiting grower (a holder that holds bytes and waits for more)
// would fit with what younger waiting growers hold, the youngest of them
// are refused until it does, so that growers that together need more than
// there is make progress.
//
// Nothing is counted past the capacity. A holder alone in its share may
// pass the share's capacity (what one call alone could do, it can still do
// alone), never the budget's room. A request of zero bytes always fits.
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
#include <vector>

namespace zavik::base {

// "the client's memory budget of {capacity} bytes has no room for {bytes} more bytes"
std::string budget_exceeded_message(std::uint64_t capacity, std::uint64_t bytes);

class MemoryBudget;
class BudgetShare;
using Share = std::shared_ptr<BudgetShare>;

// How a holder's bytes are admitted (see admit in held_buffer.hpp):
// - now: at once or refused;
// - wait: the calling thread waits for room (at most the wait limit);
// - floor: at once, in the floor too, for fixed short texts that must go.
enum class Admit { now, wait, floor };

// A bound inside a budget for one holder. Its books are kept under the
// budget's lock; it lives while any reservation in it does.
class BudgetShare {
public:
    ~BudgetShare();
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    std::uint64_t capacity() const;
    std::uint64_t reserved() const;
    // The most reserved in it at once.
    std::uint64_t peak() const;
    // Room kept for it alone (a top share's; 0 for a nested one). A share
    // is given what it asks for out of what is promised, else out of room
    // that nobody holds, keeps or is promised: it never takes another's;
    // what it lacks it is given as room comes back.
    std::uint64_t guarantee() const;
    // What it asks to keep from now on. Less than it keeps (a closed
    // window's share, which keeps nothing): what it no longer holds goes
    // back at once, where it came from, and what it still holds as that
    // drains, so that the room it holds is never counted twice.
    void set_guarantee(std::uint64_t bytes);
    const Share& parent() const { return parent_; }

private:
    friend class MemoryBudget;
    friend class Reservation;
    BudgetShare(MemoryBudget* budget, std::uint64_t capacity, Share parent, std::uint64_t guarantee)
        : budget_(budget), capacity_(capacity), parent_(std::move(parent)), wanted_(parent_ ? 0 : guarantee) {}
    // The part of the guarantee not yet held.
    std::uint64_t unused_locked() const { return guarantee_ > reserved_ ? guarantee_ - reserved_ : 0; }
    // The room it takes in the budget: what it holds or keeps.
    std::uint64_t footprint_locked() const { return guarantee_ > reserved_ ? guarantee_ : reserved_; }

    MemoryBudget* budget_;
    std::uint64_t capacity_;
    Share parent_;
    // What it keeps (of which from_pool_ came out of what was promised),
    // and what it asked to keep.
    std::uint64_t guarantee_ = 0;
    std::uint64_t from_pool_ = 0;
    std::uint64_t wanted_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_ = 0;
};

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
    // The same, ending at `deadline` at the latest (a wait that began in an
    // earlier stage keeps its end).
    std::expected<void, std::string> grow_until(std::uint64_t more, std::chrono::steady_clock::time_point deadline,
                                                std::stop_token stop = {});
    // Adds `more` bytes if they fit now, the floor included: for fixed
    // short texts that must go (a refusal's script).
    bool try_grow_floor(std::uint64_t more);
    // Adds `more` bytes at once, past the capacity if need be. Only for
    // what is already held and was measured late (a buffer that came out
    // larger than asked); every new holder asks first.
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
    explicit MemoryBudget(std::uint64_t capacity);
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    using Granted = std::move_only_function<void(Reservation)>;
    using Refused = std::move_only_function<void(std::string)>;
    using Clock = std::chrono::steady_clock;

    // A new share of `capacity` bytes, inside `parent` when given; a top
    // share keeps `guarantee` bytes for itself.
    Share make_share(std::uint64_t capacity, Share parent = {}, std::uint64_t guarantee = 0);
    // What the top shares keep and do not hold yet, and what is promised
    // and not given to a share yet.
    std::uint64_t kept() const;
    // Room promised to shares not made yet; top shares take their
    // guarantees out of it first, and give back there what they took.
    void set_promised(std::uint64_t bytes);
    // What is promised and not given to a share.
    std::uint64_t promised() const;

    // The bytes now, or nothing.
    std::optional<Reservation> try_reserve(std::uint64_t bytes, Share share = {});
    // The bytes, waiting for room on the calling thread; fails with the
    // budget's text when the wait cannot end or passes the wait limit, or
    // when `stop` is requested.
    std::expected<Reservation, std::string> reserve(std::uint64_t bytes, std::stop_token stop = {},
                                                    Share share = {});
    // The same, ending at `deadline` at the latest.
    std::expected<Reservation, std::string> reserve_until(std::uint64_t bytes, Clock::time_point deadline,
                                                          std::stop_token stop = {}, Share share = {});
    // The bytes now, the floor included, or nothing: for fixed short texts
    // that must go.
    std::optional<Reservation> try_reserve_floor(std::uint64_t bytes, Share share = {});
    // Calls `granted` with the bytes once they fit: at once on the calling
    // thread when they do now, else on the thread that makes room. `granted`
    // should only hand its work on (start a task, post a message). With
    // `refused`, a request still queued at the wait limit is refused with
    // the budget's text instead. Exactly one of them is called, unless the
    // request is withdrawn first. Returns its ticket.
    std::uint64_t reserve_later(std::uint64_t bytes, Granted granted, Refused refused = {}, Share share = {},
                                std::optional<Clock::time_point> deadline = {});
    // As reserve_later, the floor included: a fixed short text that must go
    // once room comes back (a refusal's script waiting for the floor).
    std::uint64_t reserve_later_floor(std::uint64_t bytes, Granted granted, Refused refused = {}, Share share = {},
                                      std::optional<Clock::time_point> deadline = {});
    // As reserve_later, for a holder that already holds `own` bytes (in
    // `share`) and waits for `bytes` more without a thread (a paused
    // transfer): alone with its own bytes it fits, and when every reserved
    // byte is held by holders that wait here and none of them fits, no byte
    // would come back, so the newest such holder is refused with the
    // budget's text (and should give back what it holds).
    std::uint64_t grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused,
                             Share share = {}, std::optional<Clock::time_point> deadline = {});
    // Takes a queued request back; false when it was granted or refused
    // already.
    bool withdraw(std::uint64_t ticket);

    std::uint64_t capacity() const;
    // A new capacity; waiting requests that now fit are granted.
    void set_capacity(std::uint64_t capacity);
    // Room that only floor asks take, for fixed short texts (0 by default).
    void set_floor(std::uint64_t floor);
    std::uint64_t floor() const;
    // What counts as small: the least room a call's answer is admitted
    // with at its page's door.
    void set_small_bytes(std::uint64_t bytes);
    bool is_small(std::uint64_t bytes) const;
    std::uint64_t small_bytes() const;
    // The longest wait for room (none by default: a wait ends when room
    // comes, or when it cannot come).
    void set_wait_limit(std::optional<std::chrono::milliseconds> limit);
    std::optional<std::chrono::milliseconds> wait_limit() const;
    // When a wait that begins now ends (none without a limit).
    std::optional<Clock::time_point> deadline_from_now() const;
    std::uint64_t reserved() const;
    // The most that was reserved at once since the last reset_peak.
    std::uint64_t peak() const;
    void reset_peak();
    // Requests queued by reserve_later or grow_later and not yet granted.
    std::size_t queued() const;
    // Threads waiting in reserve or grow.
    std::size_t waiting() const;

    std::string exceeded_message(std::uint64_t bytes) const;

    // For a model of the budget that steps its own clock: deadlines are
    // read from `now` (none: the steady clock), and queued asks past theirs
    // are refused when `expire` is called, not by a watchdog thread.
    void set_clock(std::function<Clock::time_point()> now);
    void expire();

private:
    friend class Reservation;
    friend class BudgetShare;
    struct Refusal {
        Refused refused;
        std::string text;
    };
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
        // May take the floor.
        bool floor = false;
        // A waiting thread's bytes were taken for it, in its turn.
        bool settled = false;
        // Refused or withdrawn: its callbacks are dropped unrun.
        bool dropped = false;
        // A waiting thread refused to make way for an older grower.
        bool refused_now = false;
        // Its refusal, made before the books were opened, so that refusing
        // it needs no memory under the lock.
        std::list<Refusal> refusal;
    };
    using Asks = std::list<Ask>;
    // Callbacks taken under the lock, run once it is released.
    struct Outcomes {
        Asks granted;
        std::list<Refusal> refused;
    };

    // Raises the guarantees of shares that have less than they asked for,
    // out of what is promised, then out of room that nobody holds, keeps or
    // is promised, oldest first.
    void grant_guarantees_locked();
    // Lowers a share's guarantee by `bytes`, giving back first what came
    // out of free room, then what came out of what is promised.
    void lower_guarantee_locked(BudgetShare& share, std::uint64_t bytes);
    // What is promised and not given out.
    std::uint64_t promised_free_locked() const { return promised_ > promised_out_ ? promised_ - promised_out_ : 0; }
    // Room that no other ask can take: what is held, kept or promised.
    std::uint64_t footprint_locked() const { return reserved_ + unused_ + promised_free_locked(); }
    bool share_fits_locked(const Share& share, std::uint64_t bytes, std::uint64_t own) const;
    // Whether `bytes` more fit in the budget for `share`.
    bool budget_fits_locked(std::uint64_t bytes, const Share& share, bool floor) const;
    // Whether `bytes` more fit beside `own` already held; `ask` (if any) is
    // the request asking, which the claim of an older waiting request of
    // its top share does not hold back when it is that request.
    bool fits_locked(std::uint64_t bytes, std::uint64_t own, const Share& share, const Ask* ask,
                     bool floor = false) const;
    void take_locked(std::uint64_t bytes, const Share& share);
    // Books `bytes` into (or out of) a share and those above it.
    void attach_locked(std::uint64_t bytes, const Share& share);
    void detach_locked(std::uint64_t bytes, const Share& share);
    std::expected<Reservation, std::string> reserve_in(std::uint64_t bytes, const std::stop_token& stop,
                                                       Share share, std::optional<Clock::time_point> deadline);
    // The earlier of `deadline` and the wait limit from now.
    std::optional<Clock::time_point> deadline_locked(std::optional<Clock::time_point> deadline) const;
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
    // Refuses the youngest waiting growers whose bytes the oldest waiting
    // grower needs to fit.
    bool make_way_locked(Outcomes& out);
    // Refuses one waiting ask (a thread wakes to the budget's text).
    void refuse_locked(Asks::iterator ask, Outcomes& out);
    void run(Outcomes& out);
    std::uint64_t queue_ask(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused, Share share,
                            std::optional<Clock::time_point> deadline, bool floor);
    Clock::time_point now_locked() const;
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
    // What the top shares keep and do not hold.
    std::uint64_t unused_ = 0;
    // Room promised to shares not made yet, and what of it shares took.
    std::uint64_t promised_ = 0;
    std::uint64_t promised_out_ = 0;
    // Bytes of growers refused to make way that have not come back yet:
    // they count as coming back, so that no more are refused for them.
    struct Returning {
        BudgetShare* share;
        std::uint64_t bytes;
    };
    std::vector<Returning> returning_;
    // Top shares that keep less than they asked for.
    std::list<BudgetShare*> short_;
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
    std::function<Clock::time_point()> clock_;
    std::jthread watchdog_;
};

// The client's one budget: the default capacity of config/limits.hpp until
// start-up sets the deployment's capacity, floor and wait limit.
MemoryBudget& client_budget();

}  // namespace zavik::base
