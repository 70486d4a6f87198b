#pragma once
// One budget of bytes for the whole client: what every page call, child and
// window makes the client hold for them is reserved here before it is
// allocated, and given back when it goes (a Reservation gives back its bytes
// when it is destroyed, on every path).
//
// Three ways to ask:
// - try_reserve: now or never, for the loop thread and other places that
//   cannot wait;
// - reserve / Reservation::grow: the calling thread waits for room, for
//   producers that can be held (a child's reader, a forwarder). A wait that
//   could never end (every reserved byte is held by threads that are
//   themselves waiting here) fails at once instead;
// - reserve_later: the request is queued and `granted` is called once there
//   is room, so that a page call waits without holding a thread.
//
// A request larger than the whole budget is granted when nothing else is
// reserved: what one call alone could do, it can still do alone.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace zavik::base {

inline constexpr std::uint64_t kDefaultMemoryBudgetBytes = std::uint64_t{1} << 30;

// "the client's memory budget of {capacity} bytes has no room for {bytes} more bytes"
std::string budget_exceeded_message(std::uint64_t capacity, std::uint64_t bytes);

class MemoryBudget;

// Bytes taken from a budget; move-only, given back when destroyed.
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

    // Adds `more` bytes if they fit now (or if this reservation is all that
    // is reserved).
    bool try_grow(std::uint64_t more);
    // Adds `more` bytes, waiting for room; fails with the budget's text when
    // the wait cannot end, or when `stop` is requested.
    std::expected<void, std::string> grow(std::uint64_t more, std::stop_token stop = {});
    // Gives back `less` bytes (at most all of them).
    void shrink(std::uint64_t less);
    // Moves `part` of the bytes (at most all of them) into a reservation of
    // their own.
    Reservation split(std::uint64_t part);
    // Gives back every byte; the reservation is empty afterwards.
    void release();

private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}

    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t capacity = kDefaultMemoryBudgetBytes);
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    using Granted = std::move_only_function<void(Reservation)>;

    // The bytes now, or nothing.
    std::optional<Reservation> try_reserve(std::uint64_t bytes);
    // The bytes, waiting for room on the calling thread; fails with the
    // budget's text when the wait cannot end, or when `stop` is requested.
    std::expected<Reservation, std::string> reserve(std::uint64_t bytes, std::stop_token stop = {});
    // Calls `granted` with the bytes once they fit: at once on the calling
    // thread when they do now, else on the thread that makes room. `granted`
    // should only hand its work on (start a task, post a message).
    void reserve_later(std::uint64_t bytes, Granted granted);

    using Refused = std::move_only_function<void(std::string)>;
    // As reserve_later, for a holder that already holds `own` bytes and
    // waits for `bytes` more without a thread (a paused transfer): alone
    // with its own bytes it fits, and when every reserved byte is held by
    // holders that wait here and none of them fits, no byte would come back,
    // so the newest such holder is refused with the budget's text (and should
    // give back what it holds). Exactly one of `granted` and `refused` is
    // called, unless the request is withdrawn first. Returns its ticket.
    std::uint64_t grow_later(std::uint64_t own, std::uint64_t bytes, Granted granted, Refused refused);
    // Takes a queued grow_later request back; false when it was granted or
    // refused already.
    bool withdraw(std::uint64_t ticket);

    std::uint64_t capacity() const;
    // A new capacity; waiting requests that now fit are granted.
    void set_capacity(std::uint64_t capacity);
    std::uint64_t reserved() const;
    // The most that was reserved at once since the last reset_peak.
    std::uint64_t peak() const;
    void reset_peak();
    // Requests queued by reserve_later and not yet granted.
    std::size_t queued() const;
    // Threads waiting in reserve or grow.
    std::size_t waiting() const;

    std::string exceeded_message(std::uint64_t bytes) const;

private:
    friend class Reservation;
    struct Later {
        std::uint64_t bytes;
        Granted granted;
        // For grow_later: what the holder holds, its refusal and ticket.
        std::uint64_t own = 0;
        Refused refused;
        std::uint64_t ticket = 0;
    };
    struct Refusal {
        Refused refused;
        std::string text;
    };

    bool fits_locked(std::uint64_t bytes, std::uint64_t own) const;
    void take_locked(std::uint64_t bytes);
    // Waits until `bytes` more fit beside `own` already held.
    std::expected<void, std::string> wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t bytes,
                                                 std::uint64_t own, const std::stop_token& stop);
    void give_back(std::uint64_t bytes);
    // Takes the queued requests that fit now; their callbacks run after the
    // lock is released.
    std::list<std::pair<Reservation, Granted>> grant_locked();
    // Whether no byte can come back: every reserved byte is held by holders
    // that wait here, and none of them fits.
    bool stuck_locked() const;
    // Takes the newest queued holder that holds bytes, to be refused.
    std::optional<Refusal> refuse_newest_locked();
    static void run(std::list<std::pair<Reservation, Granted>>& grants, std::optional<Refusal>& refusal);

    mutable std::mutex mutex_;
    std::condition_variable_any room_;
    std::uint64_t capacity_;
    std::uint64_t reserved_ = 0;
    std::uint64_t peak_ = 0;
    // Threads waiting in reserve or grow: what each asks beside what it
    // already holds.
    struct Waiter {
        std::uint64_t bytes;
        std::uint64_t own;
    };
    std::list<Waiter> waiters_;
    std::uint64_t held_by_waiting_ = 0;
    // Counts every change that may let a waiter go on.
    std::uint64_t generation_ = 0;
    std::list<Later> later_;
    // Bytes held by the holders queued by grow_later.
    std::uint64_t held_by_later_ = 0;
    std::uint64_t last_ticket_ = 0;
};

// The client's one budget (kDefaultMemoryBudgetBytes until start-up sets
// the deployment's capacity).
MemoryBudget& client_budget();

}  // namespace zavik::base
