#pragma once
// WindowConfig from page JSON: the createWebview options of the window
// module. 33 fields by camelCase name or kebab-case alias, or an array of
// the fields in declaration order.
#include <cstddef>
#include <string_view>

#include "base/decode.hpp"
#include "config/window_config.hpp"

namespace zavik::config {

// Straight from the parsed call.
base::Decoded<WindowConfig> decode_window_config(const base::Json& value);
// From held-back content: the route that page calls take.
base::Decoded<WindowConfig> decode_window_config_map(const base::Json& value);
// Either, by the context's route.
base::Decoded<WindowConfig> decode_window_config(base::DecodeContext ctx, const base::Json& value);

// A key (name or alias) to its field index 0..32; any other key fails with
// "unknown field `{}`, expected one of ..." listing all 47 keys.
base::Decoded<std::size_t> window_config_key_index(std::string_view key);

}  // namespace zavik::config
