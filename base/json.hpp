#pragma once
// The one JSON value type of the system: objects keep their document order.
#include <nlohmann/json.hpp>

namespace zavik::base {

using Json = nlohmann::ordered_json;

// Writes a JSON value as text for a page script: compact, UTF-8 kept, and the
// two line terminators that JavaScript source does not allow raw in strings
// before ES2019 (U+2028, U+2029) escaped. Invalid UTF-8 in a string is
// replaced by U+FFFD.
std::string to_script_json(const Json& value);

// The same, strict about UTF-8: a string that is not UTF-8 throws the JSON
// library's type error, so the text never reaches a page altered.
std::string to_script_json_strict(const Json& value);
// The strict text appended to `out`, which is first grown to hold it.
void append_script_json_strict(std::string& out, const Json& value);

}  // namespace zavik::base
