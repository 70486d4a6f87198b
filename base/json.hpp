#pragma once
// The one JSON value type of the system: objects keep their document order.
#include <nlohmann/json.hpp>

namespace zavik::base {

using Json = nlohmann::ordered_json;

// Writes a JSON value as text for a page script: compact, UTF-8 kept, and the
// two line terminators that JavaScript source does not allow raw in strings
// before ES2019 (U+2028, U+2029) escaped.
std::string to_script_json(const Json& value);

}  // namespace zavik::base
