#pragma once
// Bytes held for a page, a child or a server travel with the room they hold
// in the client's memory budget. One rule admits them (admit), one buffer
// holds them (HeldBuffer: it reserves its capacity before it grows, never
// only its length), and a value made of them keeps their room (Held).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"

namespace zavik::base {

// Where a holder's bytes are counted: a budget, and a share of it (none:
// the budget alone).
struct Account {
    MemoryBudget* budget = nullptr;
    Share share;

    MemoryBudget& get() const { return budget != nullptr ? *budget : client_budget(); }
};

// How an ask is admitted: at once, waiting on the calling thread (until the
// deadline or the budget's wait limit, whichever comes first, or a stop),
// or at once with the floor too.
struct Admission {
    Admission() = default;
    Admission(Admit how_, std::optional<MemoryBudget::Clock::time_point> deadline_ = {}, std::stop_token stop_ = {})
        : how(how_), deadline(deadline_), stop(std::move(stop_)) {}

    Admit how = Admit::now;
    std::optional<MemoryBudget::Clock::time_point> deadline;
    std::stop_token stop;
};

// The one rule that admits a holder's bytes: `more` bytes are added to
// `held` (an empty one is opened in `account` first; one that holds bytes
// keeps its own account). A share of the holder that cannot take them, or
// a budget with no room for them, refuses with the budget's text and
// leaves `held` as it was. One holder alone may pass the capacity.
std::expected<void, std::string> admit(Reservation& held, std::uint64_t more, const Account& account,
                                       const Admission& admission = {});
// A reservation of `bytes` in `account`, by the same rule.
std::expected<Reservation, std::string> admit_new(std::uint64_t bytes, const Account& account,
                                                  const Admission& admission = {});

// What a holder says when the system's allocator fails it: short enough to
// be made without memory.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

// A value and the room its bytes hold; the room goes on with the value.
template <typename T>
struct Held {
    T value;
    Reservation room;
};

// A byte buffer whose capacity is admitted before it is made. Its room
// covers its capacity at every moment (the bytes kept inside the string
// object itself hold nothing), from the moment it grows until its bytes are
// handed on with it: a growth admits the new storage's room beside the old
// one's, and gives back, once the bytes have moved, exactly what was
// admitted for the old storage. Room admitted beside the bytes
// (admit_beside) is counted apart and stays. A growth is admitted by
// `admit`, then allocated in a form that fails softly: an allocation that
// fails refuses with kOutOfMemoryText and leaves the buffer and its room as
// they were.
class HeldBuffer {
public:
    HeldBuffer() = default;
    explicit HeldBuffer(Account account) : account_(std::move(account)) {}
    // Bytes that already hold `room`, which covers their capacity.
    HeldBuffer(std::string bytes, Reservation room);
    HeldBuffer(HeldBuffer&& other) noexcept;
    HeldBuffer& operator=(HeldBuffer&& other) noexcept;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The bytes it can hold without growing.
    std::size_t capacity() const { return bytes_.size(); }
    const char* data() const { return bytes_.data(); }
    std::string_view view() const { return {bytes_.data(), size_}; }
    const Reservation& room() const { return room_; }
    const Account& account() const { return account_; }

    // Grows to a capacity of `capacity` bytes in all: its room admitted
    // first, then the storage allocated.
    std::expected<void, std::string> grow_to(std::size_t capacity, const Admission& admission = {});
    // Grows, if need be, to hold `more` bytes past its size: a full buffer
    // grows to twice its capacity (at most `bound`, at least what is needed).
    std::expected<void, std::string> grow_for(std::size_t more, std::uint64_t bound = UINT64_MAX,
                                              const Admission& admission = {});
    std::expected<void, std::string> append(std::string_view bytes, std::uint64_t bound = UINT64_MAX,
                                            const Admission& admission = {});
    // The capacity past its size, to be written (a read) and then
    // committed.
    std::span<char> spare() { return {bytes_.data() + size_, bytes_.size() - size_}; }
    void commit(std::size_t bytes) { size_ += std::min(bytes, bytes_.size() - size_); }
    // Drops bytes from its end (its capacity and room stay).
    void truncate(std::size_t size) { size_ = std::min(size, size_); }
    // Drops every byte and gives back their room; the account stays.
    void clear();
    // Gives back room beside the bytes (admit_beside), keeping what its
    // capacity stands on.
    void trim_room();
    // More room beside the bytes, for what they become (their answer's
    // script): it goes on with them.
    std::expected<void, std::string> admit_beside(std::uint64_t more, const Admission& admission = {});

    // Hands the bytes and their room on; the buffer is empty afterwards.
    Held<std::string> release();
    // The room alone (the bytes are dropped first).
    Reservation release_room();

private:
    Account account_;
    // Always as long as its capacity; the bytes are its first size_.
    std::string bytes_;
    std::size_t size_ = 0;
    Reservation room_;
    // The part of room_ that stands for the storage (at least its heap
    // capacity); the rest was admitted beside the bytes.
    std::uint64_t storage_room_ = 0;
};

}  // namespace zavik::base
