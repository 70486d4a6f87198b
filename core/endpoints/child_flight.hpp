#pragma once
// The scripts of one child on their way to its page. Each delivery holds a
// place until the page has run it; while the child runs, a delivery that
// finds the places taken waits, and with it the child's events and so the
// child. Once the child has ended (or was killed), nothing waits for the
// page on a thread: what is left waits here, in order, and the page's
// finished scripts send it on.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/memory_budget.hpp"
#include "core/endpoints/shell.hpp"

namespace zavik::core::endpoints::shell {

class Flight : public std::enable_shared_from_this<Flight> {
public:
    Flight(ScriptDelivery deliver, ShellLimits limits) : deliver_(std::move(deliver)), limits_(limits) {}

    // The child has ended, or was killed (its output is dropped from now on).
    void child_ended(bool killed) noexcept;
    bool ended() const;
    bool killed() const;
    // Stopped once the child has ended: a wait for room ends then.
    std::stop_token stop_token() const { return stop_.get_token(); }
    // Whether `bytes` more may wait here after the child's end.
    bool may_queue(std::uint64_t bytes) const;

    // Delivers the script once there is a place for it (a refused
    // Terminated again every 15 ms until the loop takes it; other scripts
    // are handed on whole, and dropped with the loop that refused them).
    // `room` is the script's room in the budget: given back once the page
    // has run it, or it was dropped. Throws std::bad_alloc only before the
    // script was taken, with the books as they were.
    void send(std::string script, base::Reservation room, bool terminated);

private:
    struct Queued {
        std::string script;
        base::Reservation room;
        bool terminated = false;
    };
    // What a waiting script costs beside its bytes: its entry.
    static constexpr std::size_t kQueuedEntryBytes = sizeof(Queued) + 32;

    bool fits_locked(std::size_t size) const;
    void take_place_locked(std::size_t size);
    // Whether a drain should start now (it is then on its way).
    bool claim_drain_locked();
    // Hands the script on with a place already taken; false when the loop
    // refused it or it could not be handed on (its place is given back
    // then, once).
    bool hand_on(std::string script, std::size_t size, base::Reservation room) noexcept;
    // A script was run (or dropped): its place goes to the next waiting one.
    void finished(std::size_t size) noexcept;
    // Sends the waiting scripts on from another thread (after a while when
    // `later`); when none can start, the next finished or queued script
    // starts it.
    void start_drain(bool later) noexcept;
    void drain() noexcept;

    ScriptDelivery deliver_;
    const ShellLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t scripts_ = 0;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    bool killed_ = false;
    bool draining_ = false;
    std::deque<Queued> queued_;
    std::uint64_t queued_bytes_ = 0;
    std::stop_source stop_;
};

}  // namespace zavik::core::endpoints::shell
