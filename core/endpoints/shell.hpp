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
#include "platform/toolkit/evaluation_done.hpp"

namespace zavik::core::endpoints::shell {

// A script for the calling page: false when the event loop refused it.
// `done` is finished once the page has run the script, or when it is dropped.
using ScriptDelivery = std::function<bool(std::string script, platform::toolkit::EvaluationDone done)>;

// What a child may make the client hold.
struct ShellLimits {
    // Scripts of one child's events on their way to its page, and their
    // bytes (one script always goes, however long): past them the child's
    // events wait, and so does the child in its write.
    std::size_t scripts_in_flight = 16;
    std::size_t script_bytes_in_flight = std::size_t{4} << 20;
    // The output "executeAndReturn" holds, both streams together.
    std::uint64_t max_output_bytes = services::kDefaultMaxRunOutputBytes;
};

// What a shell command needs of its call: the scope, the settings (for the
// sidecar list) and the delivery of a script to the calling page.
struct ShellContext {
    const ShellAccessScope& scope;
    const config::AppSettings& settings;
    ScriptDelivery deliver;
    ShellLimits limits{};
};

using ShellDone = std::move_only_function<void(std::expected<base::Json, ChainedError>)>;

inline constexpr auto kRedeliveryInterval = std::chrono::milliseconds(15);

// The command that "execute" and "executeAndReturn" start, after the scope's
// checks, with the options applied.
std::expected<services::ChildCommand, ChainedError> build_scoped_command(const ShellContext& context,
                                                                         const std::string& program,
                                                                         const ExecuteArgs& args,
                                                                         const CommandOptions& options);

// Runs one command and waits for its answer on the calling thread.
std::expected<base::Json, ChainedError> shell_cmd_run(const Cmd& cmd, const ShellContext& context);

// Runs one command without holding the calling thread for what a child
// does: "executeAndReturn" collects on a thread of its own and "stdinWrite"
// writes on the child's writer thread; `done` gets the answer there (at once
// for the other commands). `done` is called exactly once.
void shell_cmd_start(const Cmd& cmd, const ShellContext& context, ShellDone done);

// "executeAndReturn" without a worker held for the child's whole run.
void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context, ShellDone done);

// The JSON answer of a whole run, its outputs decoded.
std::expected<base::Json, ChainedError> child_process_return_to_json(const services::ChildRunOutput& output,
                                                                     const std::optional<base::TextEncoding>& encoding);

// "child output exceeds the limit of M bytes as an answer: its texts hold N
// bytes": an output within its bytes whose escapes make it larger.
std::string answer_output_limit_message(std::uint64_t answer_bytes, std::uint64_t max_output_bytes);

// Whether the shell module's own store holds the pid.
bool shell_child_is_stored(std::uint32_t pid);

}  // namespace zavik::core::endpoints::shell
