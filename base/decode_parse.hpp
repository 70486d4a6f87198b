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

// Parses one JSON value, in time linear in the text's length. A syntax
// error gives the parser's message with its line and column (1-based); a
// NUL outside a string is a stray byte like any other, never the end of the
// text. Nesting beyond kMaxJsonDepth gives "recursion limit exceeded". A
// key that the text repeats keeps its first place with its last value.
Decoded<Json> parse_json(std::string_view text);

// The same, for a call message. Where an object inside the message repeats
// a key, and where the message itself repeats one of `unique_keys`, the
// second occurrence leaves a repeat mark at its place (see repeat_mark) that
// carries the first occurrence's value, so that the decoders read the
// entries as the text gave them and refuse the repeat as "duplicate field
// `{}`" where it stands. The message's other keys may repeat unmarked: they
// are the call's free arguments. An array whose elements are all integers
// 0..255 (written as such: no sign, fraction or exponent) is held as a
// compact byte array (see byte_array); the empty array stays an array.
// Only space, tab, line feed and carriage return may stand around the value:
// a leading byte-order mark, which the JSON library would skip, is a syntax
// error at line 1, column 1.
Decoded<Json> parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

// The JSON library's reader alone, with the same results: what
// parse_json_unique_keys falls back on for text that its own reader leaves
// (malformed text, in practice). Callers use parse_json_unique_keys; tests
// hold the two readers to the same trees, marks and compact byte arrays.
Decoded<Json> library_parse_json_unique_keys(std::string_view text, std::span<const std::string_view> unique_keys);

}  // namespace zavik::base
