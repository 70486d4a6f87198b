#pragma once
// How a child's output bytes become text: with an encoding, its own
// byte-order mark dropped and malformed sequences as U+FFFD; without one,
// strict UTF-8 whose failure is reported with the UTF-8 error's text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/text_encoding.hpp"

namespace zavik::core::services {

std::expected<std::string, base::Utf8Error> decode_child_output(std::string_view bytes,
                                                                const std::optional<base::TextEncoding>& encoding);

// The most text `bytes` bytes decode to: without an encoding the bytes
// themselves; with one, a byte may become a character of three bytes (a
// single-byte encoding's U+20AC, a U+FFFD for each bad byte), and a piece
// may begin with a few bytes carried from the one before.
inline constexpr std::uint64_t kDecodedBytesPerByte = 3;
inline constexpr std::uint64_t kDecodedCarryBytes = 16;
inline std::uint64_t decoded_size_bound(std::uint64_t bytes, bool with_encoding) {
    return with_encoding ? kDecodedBytesPerByte * bytes + kDecodedCarryBytes : bytes;
}

}  // namespace zavik::core::services
