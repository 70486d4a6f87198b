/*
 * Defines the shortcut commands as plain records, the variant that holds one of them, and the
 * decoders that produce it. Each record owns its strings, so a command does not depend on the JSON
 * it was read from.
 */
#pragma once
// The global-shortcut module's commands: internally tagged by "cmd".
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/decode.hpp"

namespace zavik::core::endpoints::global_shortcut {

struct Register {
    std::string shortcut;
    // The page's callback as a number; it is passed on when the shortcut is registered.
    std::uint64_t handler = 0;
    bool operator==(const Register&) const = default;
};
struct RegisterAll {
    std::vector<std::string> shortcuts;
    // One callback serves the whole list; it can tell the shortcuts apart by the accelerator text
    // it is called with.
    std::uint64_t handler = 0;
    bool operator==(const RegisterAll&) const = default;
};
struct Unregister {
    std::string shortcut;
    bool operator==(const Unregister&) const = default;
};
struct UnregisterAll {
    // With no members, any two values are equal.
    bool operator==(const UnregisterAll&) const = default;
};
struct IsRegistered {
    std::string shortcut;
    bool operator==(const IsRegistered&) const = default;
};

using Cmd = std::variant<Register, RegisterAll, Unregister, UnregisterAll, IsRegistered>;

base::Decoded<Cmd> decode_global_shortcut_cmd(const base::Json& value);
base::Decoded<Cmd> decode_global_shortcut_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_global_shortcut_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::global_shortcut
