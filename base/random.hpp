#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zavik::base {

// A failure of the operating system's random source.
struct RandomError {
    int code = 0;  // errno
    std::string message() const;
};

// Fills the buffer from the operating system's random source (getrandom).
std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

// A random 64-bit number from the OS source; fatal when the source fails.
std::uint64_t random_u64();

}  // namespace zavik::base
