#pragma once
// The one JSON value type of the system: objects keep their document order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavik::base {

using Json = nlohmann::ordered_json;

// --- byte arrays -------------------------------------------------------------

// Bytes travel to and from pages as arrays of numbers. One JSON value per
// byte costs sixteen bytes and more for each, so byte answers (a file's
// contents, a binary HTTP body), and every array of a call message whose
// elements are all integers 0..255, are held compact: as the JSON library's
// binary value, the bytes and nothing else. To the system it is that array
// of numbers everywhere: the decoders read it as a sequence and name it so
// in their texts, our writers write it as [1,2,3], and without_repeat_marks
// turns it back into an ordinary array for code that reads values with the
// library's own operations (whose size(), iteration and dump() see a single
// binary value instead).

// The bytes as a compact array (none, as the plain array []).
Json byte_array(std::vector<std::uint8_t> bytes);
// An array of either form.
inline bool is_sequence(const Json& value) { return value.is_array() || value.is_binary(); }
// The number of elements of a sequence (0 for any other value).
std::size_t sequence_size(const Json& value);
// Element `index` (below the size) of a sequence; a compact array's element
// is made in `scratch`, which must outlive the use of the result.
const Json& sequence_element(const Json& sequence, std::size_t index, Json& scratch);
// An ordinary array of the bytes' numbers.
Json expanded_byte_array(const Json& compact);

// --- script text ---------------------------------------------------------------

// Writes a JSON value as text for a page script: compact, UTF-8 kept, and the
// two line terminators that JavaScript source does not allow raw in strings
// before ES2019 (U+2028, U+2029) escaped. Invalid UTF-8 in a string is
// replaced by U+FFFD. A compact byte array is written as its array of numbers.
std::string to_script_json(const Json& value);

// The same, strict about UTF-8: a string that is not UTF-8 throws the JSON
// library's type error, so the text never reaches a page altered.
std::string to_script_json_strict(const Json& value);
// The strict text appended to `out`, which is first grown to hold it and
// `room_after` bytes more (what the caller appends next).
void append_script_json_strict(std::string& out, const Json& value, std::size_t room_after = 0);

}  // namespace zavik::base
