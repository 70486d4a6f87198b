#pragma once
// Room in the client's budget for a child's output, waited for until one
// deadline per piece: a piece may wait in its reader (for its line, then
// for its text) and in its forwarder (for its script in the page's share),
// and all of those waits end by the deadline that began with its first, so
// that its page is told within the wait limit, not once per stage.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"

namespace zavik::core::services {

using RoomClock = std::chrono::steady_clock;

// The deadline of one piece's waits: none until it is started (and none at
// all without a wait limit, when each wait has the budget's own limit).
class RoomDeadline {
public:
    RoomDeadline() = default;
    explicit RoomDeadline(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {}

    // One that has started already (none: as without a limit).
    static RoomDeadline started(std::optional<RoomClock::time_point> at);

    // Starts it now, unless it has started; the deadline.
    std::optional<RoomClock::time_point> start();
    std::optional<RoomClock::time_point> at() const { return at_; }
    // For the next piece.
    void reset() { at_.reset(); }

private:
    std::optional<std::chrono::milliseconds> limit_;
    std::optional<RoomClock::time_point> at_;
};

// `bytes` in `share` of `budget`: now, or waiting until the deadline, which
// starts with the wait (without a limit, as the budget's own waits do).
// Fails with the budget's text (at once when the deadline has passed), or
// when `stop` is requested.
// (Named "by" the deadline: the budget's own reserve_until and
// Reservation::grow_until take a time point, these a piece's RoomDeadline.)
std::expected<base::Reservation, std::string> take_room_by(base::MemoryBudget& budget, std::uint64_t bytes,
                                                           const base::Share& share, RoomDeadline& deadline,
                                                           std::stop_token stop = {});
// `more` bytes added to `held`, the same way.
std::expected<void, std::string> add_room_by(base::Reservation& held, std::uint64_t more, RoomDeadline& deadline,
                                             std::stop_token stop = {});

// The same by the one admission rule: `buffer` grown to hold `more` bytes
// past its size (see HeldBuffer::grow_for), now, or waiting until the
// deadline, which starts with the wait. An allocation that fails is not
// waited for: it fails with kOutOfMemoryText, the buffer as it was.
std::expected<void, std::string> grow_buffer_by(base::HeldBuffer& buffer, std::size_t more, std::uint64_t bound,
                                                RoomDeadline& deadline, std::stop_token stop = {});
// `bytes` in `account`, admitted now or waiting until the deadline.
std::expected<base::Reservation, std::string> admit_by(std::uint64_t bytes, const base::Account& account,
                                                       RoomDeadline& deadline, std::stop_token stop = {});

}  // namespace zavik::core::services
