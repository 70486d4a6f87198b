#pragma once
// Where a piece of a long line may be cut so that decoding goes on with the
// rest of the line.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/text_encoding.hpp"

namespace zavik::base {

// The end of the part of `piece` that can be decoded now; the bytes after it
// begin the next piece. No encoding means UTF-8.
std::size_t resume_point(std::string_view piece, const std::optional<TextEncoding>& encoding);

}  // namespace zavik::base
