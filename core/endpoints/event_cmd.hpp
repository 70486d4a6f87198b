#pragma once
// The event module's commands: internally tagged by "cmd".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/decode.hpp"

namespace zavik::core::endpoints::event {

struct Listen {
    std::string event;
    std::optional<std::string> windowLabel;
    std::uint64_t handler = 0;
    bool operator==(const Listen&) const = default;
};
struct Unlisten {
    std::string event;
    std::uint32_t eventId = 0;
    bool operator==(const Unlisten&) const = default;
};
struct Emit {
    std::string event;
    std::optional<std::string> windowLabel;
    // Null and absent both mean no payload.
    std::optional<base::Json> payload;
    bool operator==(const Emit&) const = default;
};

using Cmd = std::variant<Listen, Unlisten, Emit>;

base::Decoded<Cmd> decode_event_cmd(const base::Json& value);
base::Decoded<Cmd> decode_event_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_event_cmd(base::DecodeContext ctx, const base::Json& value);

// Letters and digits in the Unicode sense and "-", "/", ":", "_"; the empty
// name passes.
bool name_follows_rule(std::string_view name);

}  // namespace zavik::core::endpoints::event
