/*
 * Creates the random key and checks received ones, with the stream overload of the check telling
 * an absent key from a wrong one before the comparison runs.
 */
#include "core/pages/invoke_key.hpp"

#include <array>
#include <cstdint>
#include <iostream>

#include <sodium.h>

#include "base/fatal.hpp"
#include "base/random.hpp"
#include "base/z85.hpp"

namespace zavik::core {

std::string make_invoke_key() {
    // Z85 turns each 4 bytes into 5 characters, so the size must stay a multiple of four.
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = base::random_bytes(bytes); !filled) {
        base::fatal("failed to generate invoke key: " + filled.error().message());
    }
    auto key = base::z85_encode(bytes);
    if (!key) base::fatal("failed to generate invoke key: Z85 encoding failed");
    // Unlike a plain memset of an array about to go out of scope, this wipe is not optimised away.
    sodium_memzero(bytes.data(), bytes.size());
    return std::move(*key);
}

bool invoke_key_matches(std::string_view received, std::string_view expected) {
    // The length of the key is no secret; its bytes are.
    if (received.size() != expected.size()) return false;
    if (expected.empty()) return true;
    // Reads expected.size() bytes from both sides, so the length check must come first.
    return sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

bool check_invoke_key(const std::optional<std::string>& received, std::string_view expected,
                      std::ostream& diagnostics) {
    if (!received) {
        // Text and newline go out in one insertion.
        diagnostics << (std::string(kMissingInvokeKeyLine) + '\n') << std::flush;
        return false;
    }
    if (!invoke_key_matches(*received, expected)) {
        diagnostics << (std::string(kWrongInvokeKeyLine) + '\n') << std::flush;
        return false;
    }
    return true;
}

bool check_invoke_key(const std::optional<std::string>& received, std::string_view expected) {
    return check_invoke_key(received, expected, std::cerr);
}

}  // namespace zavik::core
