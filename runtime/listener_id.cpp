/*
 * Makes listener ids from 16 random bytes, then overwrites the bits that mark them as UUIDs.
 */
#include "runtime/listener_id.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/random.hpp"

namespace zavik::runtime {

ListenerId new_listener_id() {
    ListenerId id{};
    if (auto filled = base::random_bytes(id); !filled) {
        base::fatal(fmt::format("failed to generate listener id: {}", filled.error().message()));
    }
    // Puts version 4 in the high nibble: 0xFF becomes 0x4F.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

}  // namespace zavik::runtime
