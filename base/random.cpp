/*
 * Fills buffers from the kernel's random source, asking again until every byte is there, and
 * reports a failure as its errno value. random_u64 draws eight bytes the same way but passes a
 * failure to fatal.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"

namespace zavik::base {

std::string RandomError::message() const { return std::strerror(code); }

std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            // Interrupted by a signal before any byte arrived: filled is unchanged, so the same
            // request is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(RandomError{errno});
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::uint64_t random_u64() {
    std::uint8_t bytes[8];
    if (auto r = random_bytes(bytes); !r) {
        fatal("unable to generate random bytes from the operating system: " + r.error().message());
    }
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace zavik::base
