#pragma once
// Parsing of page JSON text into the JSON tree that the decoders read.
#include <span>
#include <string_view>

#include "base/decode.hpp"

namespace zavik::base {

// Arrays and objects may nest this deep. Deeper input is refused while it is
// parsed: copying or writing such a tree recurses once per level and would
// run out of stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON value. A syntax error gives the parser's message with its
// line and column (1-based); nesting beyond kMaxJsonDepth gives
// "recursion limit exceeded". A key that the text repeats keeps its first
// place with its last value.
Decoded<Json> parse_json(std::string_view text);

// The same, for a call message whose top-level object must hold each of
// `unique_keys` at most once: a repeated one fails with "duplicate field `{}`".
// Other keys may repeat as above, in any object of the message; each object
// that repeats a key carries a repeat mark for it (see repeat_mark), so that
// the records decoded from it refuse the key as their own.
Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

}  // namespace zavik::base
