#pragma once
// core/services: what the last modules stand on: child processes, native dialogs, notifications, the HTTP client.
// Uses errors, application.
//
// What a child process reports to its listener: a line of output on either
// stream, a reading error, and, always last, its termination.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zavik::core::services {

struct CommandStdout {
    std::string line;
    bool operator==(const CommandStdout&) const = default;
};
struct CommandStderr {
    std::string line;
    bool operator==(const CommandStderr&) const = default;
};
struct CommandError {
    std::string message;
    bool operator==(const CommandError&) const = default;
};
// The exit code, or the signal that ended the child; null where not known.
struct CommandTerminated {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    bool operator==(const CommandTerminated&) const = default;
};

using CommandEvent = std::variant<CommandStderr, CommandStdout, CommandError, CommandTerminated>;

}  // namespace zavik::core::services
