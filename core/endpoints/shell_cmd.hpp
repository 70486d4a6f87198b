/*
 * Holds the typed form of the shell commands between decoding and running. The decoders fill one
 * alternative of Cmd from a page's JSON, and whoever runs the command picks its work by that
 * alternative. The types are plain values with member-wise equality, so two decoded commands can
 * be compared directly.
 */
#pragma once
// The shell module's commands: internally tagged by "cmd".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/decode.hpp"
#include "core/scope/execute_args.hpp"

namespace zavik::core::endpoints::shell {

using ExecuteArgs = core::ExecuteArgs;

// A text (its UTF-8 bytes) or a list of byte values.
struct Buffer {
    // Equality also compares which alternative is held, so the text "A" and the byte list [65] are
    // unequal though their bytes agree.
    std::variant<std::string, std::vector<std::uint8_t>> value;
    bool operator==(const Buffer&) const = default;
};

struct CommandOptions {
    bool sidecar = false;
    std::optional<std::filesystem::path> cwd;
    // Absent: the child starts with an empty environment.
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
    // A name as the page gave it: decoding checks only that it is text.
    std::optional<std::string> encoding;
    bool operator==(const CommandOptions&) const = default;
};

struct ExecuteAndReturn {
    std::string program;
    ExecuteArgs args;
    CommandOptions options;
    bool operator==(const ExecuteAndReturn&) const = default;
};
struct Execute {
    std::string program;
    ExecuteArgs args;
    // Filled through decode_callback_fn; the 0 is just the value before decoding.
    std::uint64_t onEventFn = 0;
    CommandOptions options;
    bool operator==(const Execute&) const = default;
};
struct StdinWrite {
    std::uint32_t pid = 0;
    Buffer buffer;
    bool operator==(const StdinWrite&) const = default;
};
struct KillChild {
    std::uint32_t pid = 0;
    bool operator==(const KillChild&) const = default;
};
struct Open {
    std::string path;
    std::optional<std::string> with;
    bool operator==(const Open&) const = default;
};

using Cmd = std::variant<ExecuteAndReturn, Execute, StdinWrite, KillChild, Open>;

// The plain form decodes with a direct context, the buffered one with a held context; both go
// through the overload that takes the context.
base::Decoded<Cmd> decode_shell_cmd(const base::Json& value);
base::Decoded<Cmd> decode_shell_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_shell_cmd(base::DecodeContext ctx, const base::Json& value);

base::Decoded<ExecuteArgs> decode_execute_args(const base::Json& value);
base::Decoded<Buffer> decode_buffer(const base::Json& value);
base::Decoded<CommandOptions> decode_command_options(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::shell
