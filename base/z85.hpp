#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::base {

// Z85 text (the ZeroMQ base-85 form): 4 bytes become 5 characters.
// Encoding needs a length that is a multiple of 4; nullopt otherwise.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

// Decoding needs a length that is a multiple of 5 and only Z85 characters.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

}  // namespace zavik::base
