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
// Only space, tab, line feed and carriage return may stand around the value:
// a leading byte-order mark, which the JSON library would skip, is a syntax
// error at line 1, column 1.
Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

// The JSON library's reader alone, with the same results: what
// parse_json_unique_keys falls back on for text that its own reader leaves
// (malformed text, in practice). Callers use parse_json_unique_keys; tests
// hold the two readers to the same trees and marks.
Decoded<Json> library_parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

}  // namespace zavik::base
