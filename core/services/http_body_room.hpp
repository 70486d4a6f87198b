#pragma once
// The room in the client's memory budget that a held response body stands
// on, and how it grows (internal to the HTTP client).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/memory_budget.hpp"

namespace zavik::core::services::http_detail {

// The budget's bytes that a held response body stands on, across the
// request's hops (in the request's share, when it has one). The body's
// capacity never passes what is held here.
struct BodyRoom {
    base::Reservation main;
    base::Share share;
    std::uint64_t held = 0;
    // Set while the transfer is paused until the budget grants `asked`.
    bool waiting = false;
    std::uint64_t asked = 0;
    // Asks the budget for `bytes` and resumes the transfer once granted or
    // refused; `ticket` withdraws the request when the transfer ends first.
    std::function<void(std::uint64_t bytes)> ask_later;
    std::uint64_t ticket = 0;
    // Past it the body waits for room no more.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Marked by the transfer thread when its wait is past the deadline.
    bool expired = false;
    // The budget's text when it refused: holders that each wait for room
    // that only the others could give back would wait for ever.
    std::optional<std::string> refused;

    BodyRoom() = default;
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;
    ~BodyRoom();

    void granted(base::Reservation more);
    // Gives back what the body no longer stands on.
    void shrink_to(std::uint64_t bytes);
    base::Reservation take();
};

enum class Room { ok, wait, none };

// Room for a body of `capacity` bytes. Past what fits now: a wait the
// budget can end pauses the transfer (when `may_wait`, and before the
// room's deadline), one it cannot (more than the whole budget beside what
// others hold) fails. An ask that cannot be made throws, waiting for
// nothing.
Room room_for_body(BodyRoom& room, std::uint64_t capacity, bool may_wait);

}  // namespace zavik::core::services::http_detail
