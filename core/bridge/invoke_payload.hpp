#pragma once
// The page call message: one JSON object with the command, the two page
// function ids, the optional module name and invoke key; every other key is
// an argument of the call.
#include <optional>
#include <string>
#include <string_view>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "core/pages/reply.hpp"

namespace zavik::core {

struct InvokePayload {
    std::string cmd;
    std::optional<std::string> module;      // "__zavikModule"
    std::optional<std::string> invoke_key;  // "__ZAVIK_INVOKE_KEY__"
    // Every other key, in the order sent; a repeated one holds its last
    // value at its first place.
    base::Json arguments = base::Json::object();
    CallbackFn callback = 0;
    CallbackFn error = 0;
};

// Parses and decodes a posted text. Failures carry the reader's text:
// "invalid type: sequence, expected struct InvokePayload",
// "missing field `callback`", "duplicate field `cmd`", ...
base::Decoded<InvokePayload> decode_invoke_payload(std::string_view text);

}  // namespace zavik::core
