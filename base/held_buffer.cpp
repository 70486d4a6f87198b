#include "base/held_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zavik::base {

namespace {

// What a string allocates at the least: a smaller ask is rounded up by the
// string itself, so ask this much and the capacity is what was asked.
constexpr std::size_t kLeastAllocation = 32;

std::size_t heap_capacity(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

}  // namespace

std::expected<void, std::string> admit(Reservation& held, std::uint64_t more, const Account& account,
                                       const Admission& admission) {
    MemoryBudget& budget = held ? *held.budget() : account.get();
    if (!held) {
        // Zero bytes always fit: this opens the account without taking any.
        auto opened = budget.try_reserve(0, account.share);
        if (!opened) return std::unexpected(budget.exceeded_message(more));
        held = std::move(*opened);
    }
    if (more == 0) return {};
    switch (admission.how) {
    case Admit::now:
        if (held.try_grow(more)) return {};
        break;
    case Admit::floor:
        if (held.try_grow_floor(more)) return {};
        break;
    case Admit::wait:
        if (admission.deadline) return held.grow_until(more, *admission.deadline, admission.stop);
        return held.grow(more, admission.stop);
    }
    return std::unexpected(budget.exceeded_message(more));
}

std::expected<Reservation, std::string> admit_new(std::uint64_t bytes, const Account& account,
                                                  const Admission& admission) {
    Reservation held;
    if (auto admitted = admit(held, bytes, account, admission); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    return held;
}

HeldBuffer::HeldBuffer(std::string bytes, Reservation room)
    : account_{room.budget(), room.share()}, bytes_(std::move(bytes)), size_(bytes_.size()), room_(std::move(room)) {
    // Within its capacity: no allocation.
    bytes_.resize(bytes_.capacity());
    // The room covers the capacity: what it lacks is already held, and is
    // counted as it stands.
    const std::uint64_t holds = heap_capacity(bytes_);
    if (room_ && room_.bytes() < holds) room_.force_grow(holds - room_.bytes());
    storage_room_ = room_ ? holds : 0;
}

HeldBuffer::HeldBuffer(HeldBuffer&& other) noexcept
    : account_(std::move(other.account_)),
      bytes_(std::exchange(other.bytes_, std::string())),
      size_(std::exchange(other.size_, 0)),
      room_(std::move(other.room_)),
      storage_room_(std::exchange(other.storage_room_, 0)) {}

HeldBuffer& HeldBuffer::operator=(HeldBuffer&& other) noexcept {
    if (this == &other) return *this;
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, std::string());
    size_ = std::exchange(other.size_, 0);
    room_ = std::move(other.room_);
    storage_room_ = std::exchange(other.storage_room_, 0);
    return *this;
}

std::expected<void, std::string> HeldBuffer::grow_to(std::size_t capacity, const Admission& admission) {
    if (capacity <= bytes_.size()) return {};
    const std::size_t target = std::max(capacity, kLeastAllocation);
    // The new storage's room is taken beside the old one's, which is held
    // until the bytes have moved.
    if (auto admitted = admit(room_, target, account_, admission); !admitted) return admitted;
    std::string bigger;
    try {
        bigger.reserve(target);
        bigger.resize(bigger.capacity());
    } catch (const std::bad_alloc&) {
        room_.shrink(target);
        return std::unexpected(std::string(kOutOfMemoryText));
    }
    if (size_ > 0) std::memcpy(bigger.data(), bytes_.data(), size_);
    bytes_.swap(bigger);
    bigger = std::string();
    // What was admitted for the old storage goes back with it, no more and
    // no less, so the room beside the bytes stays as it was.
    room_.shrink(storage_room_);
    storage_room_ = target;
    // The string keeps to what was asked; should it ever round up, what it
    // took is counted as it stands.
    if (bytes_.capacity() > target) {
        room_.force_grow(bytes_.capacity() - target);
        storage_room_ = bytes_.capacity();
    }
    return {};
}

std::expected<void, std::string> HeldBuffer::grow_for(std::size_t more, std::uint64_t bound,
                                                      const Admission& admission) {
    if (more <= bytes_.size() - size_) return {};
    const std::uint64_t need = std::uint64_t{size_} + more;
    const std::uint64_t doubled = std::min<std::uint64_t>(bound, std::uint64_t{bytes_.size()} * 2);
    return grow_to(static_cast<std::size_t>(std::max(need, doubled)), admission);
}

std::expected<void, std::string> HeldBuffer::append(std::string_view bytes, std::uint64_t bound,
                                                    const Admission& admission) {
    if (auto room = grow_for(bytes.size(), bound, admission); !room) return room;
    if (!bytes.empty()) std::memcpy(bytes_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
}

void HeldBuffer::clear() {
    bytes_ = std::string();
    size_ = 0;
    room_.release();
    storage_room_ = 0;
}

void HeldBuffer::trim_room() {
    if (room_.bytes() > storage_room_) room_.shrink(room_.bytes() - storage_room_);
}

std::expected<void, std::string> HeldBuffer::admit_beside(std::uint64_t more, const Admission& admission) {
    return admit(room_, more, account_, admission);
}

Held<std::string> HeldBuffer::release() {
    // Shortening a string never moves it.
    bytes_.resize(size_);
    Held<std::string> out{std::move(bytes_), std::move(room_)};
    bytes_ = std::string();
    size_ = 0;
    storage_room_ = 0;
    return out;
}

Reservation HeldBuffer::release_room() {
    bytes_ = std::string();
    size_ = 0;
    storage_room_ = 0;
    return std::move(room_);
}

}  // namespace zavik::base
