#pragma once
#include <string_view>

namespace zavik::base {

// The rule for window labels and event names: every character a Unicode
// letter or digit (Alphabetic or Numeric property) or one of "-", "/", ":"
// and "_". The empty name passes; text that is not UTF-8 fails.
bool is_valid_name(std::string_view name);

}  // namespace zavik::base
