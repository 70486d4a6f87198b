/*
 * Gets room in a memory budget by first trying at once and starting the piece's deadline when that
 * fails, so a piece that never waits never starts its clock. With a deadline, take_room_by and
 * add_room_by queue an ask and take it back when the time is up; without one they use the budget's
 * own blocking calls. The buffer and account variants hand the deadline on inside an Admission
 * instead. Passing one RoomDeadline to several calls makes them share one end time.
 */
#include "core/services/child_room.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zavik::core::services {

RoomDeadline RoomDeadline::started(std::optional<RoomClock::time_point> at) {
    // The limit stays empty, so start() just hands back this time point, and after reset() there
    // is no deadline to start.
    RoomDeadline deadline;
    deadline.at_ = at;
    return deadline;
}

std::optional<RoomClock::time_point> RoomDeadline::start() {
    // The first call fixes the time point and later ones return it: with a limit of 500 ms, a
    // stage that begins to wait 200 ms after the first has 300 ms left.
    if (!at_ && limit_) at_ = RoomClock::now() + *limit_;
    return at_;
}

namespace {

constexpr const char* kStopped = "the wait for room in the client's memory budget was stopped";

// The answer of a queued ask, for the thread that waits for it.
struct Answer {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<base::Reservation> granted;
    std::optional<std::string> refused;
    bool done() const { return granted.has_value() || refused.has_value(); }
};

// The budget's waits have a limit of their own but no deadline to be given:
// the ask is queued, and taken back at the deadline.
std::expected<base::Reservation, std::string> queued_until(base::MemoryBudget& budget, std::uint64_t own,
                                                           std::uint64_t bytes, const base::Share& share,
                                                           RoomClock::time_point deadline, const std::stop_token& stop) {
    // Shared with both callbacks, so that one still unlocking the mutex keeps it alive after the
    // waiter has read the answer and returned.
    auto answer = std::make_shared<Answer>();
    const std::uint64_t ticket = budget.grow_later(
        own, bytes,
        [answer](base::Reservation room) {
            std::lock_guard lock(answer->mutex);
            answer->granted.emplace(std::move(room));
            answer->changed.notify_all();
        },
        [answer](std::string text) {
            std::lock_guard lock(answer->mutex);
            answer->refused.emplace(std::move(text));
            answer->changed.notify_all();
        },
        share);
    std::unique_lock lock(answer->mutex);
    // Ends on an answer, a stop request or the deadline; the check below tells the first from the
    // other two.
    answer->changed.wait_until(lock, stop, deadline, [&] { return answer->done(); });
    if (!answer->done()) {
        // The callbacks lock this mutex, so holding it across a call into the budget could
        // deadlock.
        lock.unlock();
        if (budget.withdraw(ticket)) {
            if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
            return std::unexpected(budget.exceeded_message(bytes));
        }
        // Granted or refused a moment ago: its answer is on its way.
        lock.lock();
        // This wait takes neither deadline nor stop: the ask is already settled, and its outcome
        // is what the caller gets, even a moment late.
        answer->changed.wait(lock, [&] { return answer->done(); });
    }
    if (answer->granted) return std::move(*answer->granted);
    return std::unexpected(std::move(*answer->refused));
}

}  // namespace

std::expected<base::Reservation, std::string> take_room_by(base::MemoryBudget& budget, std::uint64_t bytes,
                                                           const base::Share& share, RoomDeadline& deadline,
                                                           std::stop_token stop) {
    if (auto now = base::admit_new(bytes, base::Account{&budget, share})) return now;
    const auto at = deadline.start();
    if (!at) return budget.reserve(bytes, stop, share);
    if (RoomClock::now() >= *at) return std::unexpected(budget.exceeded_message(bytes));
    // The 0 says that nothing is held yet, where add_room_by passes the bytes it already has.
    return queued_until(budget, 0, bytes, share, *at, stop);
}

std::expected<void, std::string> add_room_by(base::Reservation& held, std::uint64_t more, RoomDeadline& deadline,
                                             std::stop_token stop) {
    if (!held) return held.grow(more, stop);  // fails with the empty reservation's text
    if (base::admit(held, more, base::Account{held.budget(), held.share()})) return {};
    const auto at = deadline.start();
    if (!at) return held.grow(more, stop);
    if (RoomClock::now() >= *at) return std::unexpected(held.budget()->exceeded_message(more));
    auto room = queued_until(*held.budget(), held.bytes(), more, held.share(), *at, stop);
    if (!room) return std::unexpected(std::move(room.error()));
    // The grant arrives as a reservation of its own and is merged here, so `held` stays untouched
    // while the ask is queued.
    held.absorb(std::move(*room));
    return {};
}

std::expected<void, std::string> grow_buffer_by(base::HeldBuffer& buffer, std::size_t more, std::uint64_t bound,
                                                RoomDeadline& deadline, std::stop_token stop) {
    // Tried at once first, so that the deadline starts only with a wait.
    auto now = buffer.grow_for(more, bound);
    if (now || now.error() == base::kOutOfMemoryText) return now;
    return buffer.grow_for(more, bound, base::Admission(base::Admit::wait, deadline.start(), std::move(stop)));
}

std::expected<base::Reservation, std::string> admit_by(std::uint64_t bytes, const base::Account& account,
                                                       RoomDeadline& deadline, std::stop_token stop) {
    if (auto now = base::admit_new(bytes, account)) return now;
    return base::admit_new(bytes, account, base::Admission(base::Admit::wait, deadline.start(), std::move(stop)));
}

}  // namespace zavik::core::services
