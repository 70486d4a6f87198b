#pragma once
// The process module's commands: internally tagged by "cmd".
#include <cstdint>
#include <variant>

#include "base/decode.hpp"

namespace zavik::core::endpoints::process {

struct Relaunch {
    bool operator==(const Relaunch&) const = default;
};
struct Exit {
    std::int32_t exitCode = 0;
    bool operator==(const Exit&) const = default;
};

using Cmd = std::variant<Relaunch, Exit>;

base::Decoded<Cmd> decode_process_cmd(const base::Json& value);
base::Decoded<Cmd> decode_process_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_process_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::process
