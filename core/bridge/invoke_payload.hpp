#pragma once
// The page call message: one JSON object with the command, the two page
// function ids, the optional module name, invoke key and call number; every
// other key is an argument of the call.
#include <cstdint>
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
    // The bridge's number of the call ("__ZAVIK_CALL__", kCallNumberKey):
    // read where the call is refused, never an argument.
    std::optional<std::uint64_t> call_number;
};

// Parses and decodes a posted text. Failures carry the reader's text:
// "invalid type: sequence, expected struct InvokePayload",
// "missing field `callback`", "duplicate field `cmd`", ...
base::Decoded<InvokePayload> decode_invoke_payload(std::string_view text);

}  // namespace zavik::core
