#pragma once
// How long a value's script text will be, known before it is written.
#include <cstddef>

#include "base/json.hpp"

namespace zavik::base {

// The fewest bytes the value's script text can take (exact for compact byte
// arrays, texts without escapes and containers of those): counted without
// writing it, so that a reply too large to deliver fails before it is made.
std::size_t shortest_script_json_size(const Json& value);

}  // namespace zavik::base
