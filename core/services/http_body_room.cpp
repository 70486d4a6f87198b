/*
 * Grows and shrinks the budget reservation under a response body, with held counting its bytes.
 * room_for_body tries to admit the shortfall at once and otherwise asks for it later; such a grant
 * is added through granted.
 */
#include "core/services/http_body_room.hpp"

#include "base/held_buffer.hpp"

namespace zavik::core::services::http_detail {

BodyRoom::~BodyRoom() {
    if (waiting && ticket != 0) base::client_budget().withdraw(ticket);
}

void BodyRoom::granted(base::Reservation more) {
    held += more.bytes();
    main.absorb(std::move(more));
}

void BodyRoom::shrink_to(std::uint64_t bytes) {
    if (bytes >= held) return;
    main.shrink(held - bytes);
    held = bytes;
}

base::Reservation BodyRoom::take() {
    held = 0;
    return std::move(main);
}

Room room_for_body(BodyRoom& room, std::uint64_t capacity, bool may_wait) {
    if (capacity <= room.held) return Room::ok;
    if (room.refused) return Room::none;
    const std::uint64_t need = capacity - room.held;
    auto& budget = base::client_budget();
    if (base::admit(room.main, need, base::Account{&budget, room.share})) {
        room.held += need;
        return Room::ok;
    }
    // With 100 bytes held and a capacity of 160, need is 60. If 160 is more than the whole budget,
    // nothing given back by others could make it fit, so it fails without waiting.
    if (!may_wait || room.held + need > budget.capacity() || !room.ask_later) return Room::none;
    if (room.deadline && std::chrono::steady_clock::now() >= *room.deadline) return Room::none;
    // Waiting before the ask: a grant made at once is taken as one.
    room.waiting = true;
    room.asked = need;
    try {
        room.ask_later(need);
    } catch (...) {
        room.waiting = false;
        throw;
    }
    return Room::wait;
}

}  // namespace zavik::core::services::http_detail
