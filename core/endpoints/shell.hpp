#pragma once
// The shell module's runs: programs admitted by the shell scope, run to
// their end or with their output streamed to a page function, their
// standard input, killing them, and opening targets with the system.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "config/settings.hpp"
#include "core/endpoints/shell_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/services/child_process.hpp"

namespace zavik::core::endpoints::shell {

// What a shell command needs of its call: the scope, the settings (for the
// sidecar list) and the delivery of a script to the calling page, which is
// false when the event loop refused it.
struct ShellContext {
    const ShellAccessScope& scope;
    const config::AppSettings& settings;
    std::function<bool(std::string script)> deliver;
};

inline constexpr auto kRedeliveryInterval = std::chrono::milliseconds(15);

// The command that "execute" and "executeAndReturn" start, after the scope's
// checks, with the options applied.
std::expected<services::ChildCommand, ChainedError> build_scoped_command(const ShellContext& context,
                                                                         const std::string& program,
                                                                         const ExecuteArgs& args,
                                                                         const CommandOptions& options);

// Runs one command. "executeAndReturn" collects on the calling thread; the
// module dispatch uses execute_and_return_detached instead.
std::expected<base::Json, ChainedError> shell_cmd_run(const Cmd& cmd, const ShellContext& context);

// "executeAndReturn" without a worker held for the child's whole run: the
// child starts here, its output is collected on a thread of its own, and
// `done` gets the answer there.
void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context,
                                 std::move_only_function<void(std::expected<base::Json, ChainedError>)> done);

// The JSON answer of a whole run, its outputs decoded.
std::expected<base::Json, ChainedError> child_process_return_to_json(const services::ChildRunOutput& output,
                                                                     const std::optional<base::TextEncoding>& encoding);

// Whether the shell module's own store holds the pid.
bool shell_child_is_stored(std::uint32_t pid);

}  // namespace zavik::core::endpoints::shell
