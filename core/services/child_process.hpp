#pragma once
// The child-process layer: programs started with three pipes, their output
// turned into a stream of events, and a process-wide registry of the
// children it started so that all of them can be killed at exit or relaunch.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.hpp"
#include "base/memory_budget.hpp"
#include "base/text_encoding.hpp"
#include "config/limits.hpp"
#include "config/platform.hpp"
#include "core/services/child_room.hpp"
#include "core/errors/api_error.hpp"
#include "core/errors/core_error.hpp"
#include "core/services/child_line_reader.hpp"
#include "core/services/child_registry.hpp"
#include "core/services/child_stdin_pipe.hpp"
#include "core/services/command_event.hpp"
#include "core/services/event_channel.hpp"
#include "platform/os/process_spawn.hpp"

namespace zavik::core::services {

// A program to run, not yet started.
struct ChildCommand {
    explicit ChildCommand(std::string program_path) : program(std::move(program_path)) {}

    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> current_dir;
    // Set over the inherited environment, in this order.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<base::TextEncoding> encoding;
    // Start from an empty environment before `env` is applied.
    bool env_clear = false;
};

// The operating-system command of a ChildCommand: program, arguments, the
// whole environment and the working folder; the streams are the starter's.
platform::os::SpawnRequest to_os_command(const ChildCommand& command);

using ChildExitPayload = CommandTerminated;

// One started process, shared by its handle, the registry and its waiter.
// Killing is safe against pid reuse: the waiter blocks without reaping and
// reaps under the lock that every kill takes, so no signal is ever sent to
// a pid that was already given back to the system.
class SharedProcess {
public:
    explicit SharedProcess(pid_t pid) : pid_(pid) {}
    SharedProcess(const SharedProcess&) = delete;
    SharedProcess& operator=(const SharedProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Blocks until the process has ended, then reaps it. One waiter only.
    std::expected<ChildExitPayload, base::IoError> wait();
    // SIGKILL; a process that has already ended counts as killed.
    std::expected<void, base::IoError> kill();

private:
    const pid_t pid_;
    std::mutex mutex_;
    bool reaped_ = false;
};

// The most output a whole run holds by default.
inline constexpr std::uint64_t kDefaultMaxRunOutputBytes = config::limits::kRunOutputBytes;

// What the starter of a child keeps: the process and the writing end of its
// standard input. Copies share both; dropping the last copy ends the writes
// still waiting with "Broken pipe" and closes standard input, and the child
// goes on.
class ChildHandle {
public:
    // `output` (if any) is told of a kill, so that the child's output is
    // dropped and its readers stop at once.
    ChildHandle(std::shared_ptr<SharedProcess> process, std::shared_ptr<StdinPipe> stdin_pipe,
                std::shared_ptr<EventChannel> output = {});

    std::uint32_t pid() const { return process_->pid(); }
    // Unique to one started child for the whole run, where a pid may be
    // given again to a later child.
    std::uint64_t serial() const { return serial_; }
    // Writes every byte; a child that has gone answers "Broken pipe".
    std::expected<void, ApiError> write_stdin(std::span<const std::uint8_t> bytes) const {
        return stdin_->pipe->write_all(bytes);
    }
    void write_stdin_async(std::vector<std::uint8_t> bytes, StdinWriteDone done) const {
        stdin_->pipe->write_async(std::move(bytes), std::move(done));
    }
    // Kills the process, ends its waiting writes, drops the output it wrote
    // that was not yet taken (only its Terminated event goes on), then lets
    // go of standard input, whatever the kill gave.
    static std::expected<void, ApiError> kill(ChildHandle handle);

private:
    // Shared by the handles only: the pipe's writer thread holds the pipe,
    // not this, so a write blocked behind a grandchild that holds the pipe
    // open ends when the last handle goes.
    struct StdinOwner {
        std::shared_ptr<StdinPipe> pipe;
        ~StdinOwner() {
            if (pipe) pipe->close_writes();
        }
    };
    std::shared_ptr<SharedProcess> process_;
    std::shared_ptr<StdinOwner> stdin_;
    std::shared_ptr<EventChannel> output_;
    std::uint64_t serial_;
};

struct SpawnedChild {
    EventReceiver events;
    ChildHandle handle;
};

// Starts the child, registers it and starts its two readers and its waiter.
// Events: Stdout and Stderr lines (terminator kept), Error for a read or
// decoding failure, and Terminated last, after both readers have ended.
// The readers' pieces and texts are reserved in `share` (a share of the
// client's budget for this child; by default a new one of
// config::limits::kChildShareBytes). The waits of one piece end together,
// `wait_limit` after the first began, and its event carries that deadline
// (see read_child_lines). The receiver learns of the child's end as soon as
// its waiter sees it (EventReceiver::watch_end).
std::expected<SpawnedChild, ApiError> spawn_child(const ChildCommand& command, base::Share share = {},
                                                  std::optional<std::chrono::milliseconds> wait_limit = {});

// The whole run of a command: standard input closed at once, both outputs
// read together to their ends, then the exit. Not registered. Output past
// `max_output_bytes` (both streams together) kills the child and fails the
// run with output_limit_message. The outputs are held in `share` (its
// page's; none: the budget alone). Their waits for room end together by
// `deadline` (started by the first wait and handed on to what the outputs
// become, so that the whole call waits at most its one wait limit); none:
// each wait at the budget's own limit.
struct ChildRunOutput {
    ChildExitPayload status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The room of both outputs in the client's memory budget: their
    // buffers' capacity, reserved before each buffer grows (the child
    // waiting in its write until there was room, at most until the
    // deadline).
    base::Reservation held;
};
std::expected<ChildRunOutput, ApiError> run_child_to_end(const ChildCommand& command,
                                                         std::uint64_t max_output_bytes = kDefaultMaxRunOutputBytes,
                                                         base::Share share = {}, RoomDeadline* deadline = nullptr);
std::string output_limit_message(std::uint64_t max_output_bytes);

// Starts the running executable again with the launch arguments and ends
// this process with status 0. Returns only when the new process could not
// be started, with the reason.
std::expected<void, base::IoError> restart_app(const config::LaunchEnv& env);

// The path of a sidecar program: the executable's folder and the name.
std::expected<std::string, CoreError> sidecar_path(std::string_view name);
std::expected<ChildCommand, CoreError> new_sidecar_command(std::string_view name);

}  // namespace zavik::core::services
