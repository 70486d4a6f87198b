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
#include "config/limits.hpp"
#include "config/settings.hpp"
#include "base/memory_budget.hpp"
#include "core/endpoints/shell_cmd.hpp"
#include "core/pages/reply.hpp"
#include "core/errors/chained_error.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/services/child_process.hpp"
#include "platform/toolkit/evaluation_done.hpp"

namespace zavik::core::endpoints::shell {

// A script for the calling page: false when the event loop refused it.
// `done` is finished once the page has run the script, or when it is dropped.
using ScriptDelivery = std::function<bool(std::string script, platform::toolkit::EvaluationDone done)>;

// What a child may make the client hold (config::LimitsSettings gives a
// deployment's values: shell_limits).
struct ShellLimits {
    // Scripts of one child's events on their way to its page, and their
    // bytes (one script always goes, however long): past them the child's
    // events wait, and so does the child in its write.
    std::size_t scripts_in_flight = config::limits::kChildScriptsInFlight;
    std::size_t script_bytes_in_flight = config::limits::kChildScriptBytesInFlight;
    // The output "executeAndReturn" holds, both streams together.
    std::uint64_t max_output_bytes = config::limits::kRunOutputBytes;
    // What one child holds in the budget: its readers' pieces, and the
    // scripts of what it wrote before it ended that wait for its page.
    std::uint64_t child_share_bytes = config::limits::kChildShareBytes;
    // The longest a piece of a child's output waits for room, all its
    // waits together (its readers' and its forwarder's): the budget's wait
    // limit, counted once from the piece's first wait.
    std::optional<std::chrono::milliseconds> wait_limit = std::chrono::milliseconds(config::limits::kBudgetWaitMillis);
};

// The shell limits of a deployment's settings.
ShellLimits shell_limits(const config::LimitsSettings& limits);

// What a shell command needs of its call: the scope, the settings (for the
// sidecar list) and the delivery of a script to the calling page, with the
// share of the budget of that page (none: the budget alone) in which the
// scripts of its children's events are reserved.
struct ShellContext {
    const ShellAccessScope& scope;
    const config::AppSettings& settings;
    ScriptDelivery deliver;
    ShellLimits limits{};
    base::Share page_share{};
};

using ShellDone = std::move_only_function<void(std::expected<base::Json, ChainedError>)>;
// The same with the room the answer's bytes hold in the client's budget
// ("executeAndReturn"'s texts), to be handed on into its script.
using HeldShellDone = std::move_only_function<void(std::expected<HeldValue, ChainedError>)>;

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
// The same, with the room of the answer's bytes handed on.
void shell_cmd_start_held(const Cmd& cmd, const ShellContext& context, HeldShellDone done);

// "executeAndReturn" without a worker held for the child's whole run.
void execute_and_return_detached(const ExecuteAndReturn& cmd, const ShellContext& context, ShellDone done);
void execute_and_return_held(const ExecuteAndReturn& cmd, const ShellContext& context, HeldShellDone done);

// The JSON answer of a whole run, its outputs decoded. The output's room
// goes into the answer's: its buffers' capacity, the texts reserved as they
// are decoded (growing in steps reserved first), the bytes given back once
// they are text; without an encoding the bytes become the text in place.
// Its waits for room end by `deadline` (the run's one deadline; none: each
// at the budget's own limit).
std::expected<HeldValue, ChainedError> child_process_return_to_json(services::ChildRunOutput output,
                                                                    const std::optional<base::TextEncoding>& encoding,
                                                                    services::RoomDeadline* deadline = nullptr);

// "child output exceeds the limit of M bytes as an answer: its texts hold N
// bytes": an output within its bytes whose escapes make it larger.
std::string answer_output_limit_message(std::uint64_t answer_bytes, std::uint64_t max_output_bytes);

// Whether the shell module's own store holds the pid.
bool shell_child_is_stored(std::uint32_t pid);

}  // namespace zavik::core::endpoints::shell
