#pragma once
// The settings form of the shell scope's allowed commands, as JSON: an
// object from command name to its entry.
//
//   {
//     "sh":   { "cmd": "/bin/sh", "args": true },
//     "cat":  { "cmd": "cat" },
//     "tool": { "cmd": "$RESOURCE/tool", "sidecar": true,
//               "args": ["--count", { "validator": "[0-9]+" }] }
//   }
//
// "cmd" is the program path (a leading path variable is expanded at start);
// "sidecar" (default false) marks a sidecar entry; "args" is true (any
// arguments), false or absent (none), or a list by position of fixed texts
// and { "validator": pattern } entries, each pattern matched against the
// whole argument.
#include <expected>
#include <string>

#include "base/json.hpp"
#include "config/generated_context.hpp"

namespace zavik::config {

// Fails with a text naming the entry and what is wrong with it.
std::expected<AllowedCommands, std::string> decode_allowed_commands(const base::Json& value);

}  // namespace zavik::config
