/*
 * Turns sixteen random bytes into a version 4 UUID: it overwrites the version and variant bits,
 * then writes the bytes in order as lower-case hex.
 */
#include "base/uuid.hpp"

#include <array>
#include <cstdint>

#include "base/fatal.hpp"
#include "base/random.hpp"

namespace zavik::base {

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (auto r = random_bytes(b); !r) {
        fatal("unable to generate random bytes from the operating system: " + r.error().message());
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace zavik::base
