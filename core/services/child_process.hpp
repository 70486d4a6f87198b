#pragma once
// The child-process layer: programs started with three pipes, their output
// turned into a stream of events, and a process-wide registry of the
// children it started so that all of them can be killed at exit or relaunch.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.hpp"
#include "base/text_encoding.hpp"
#include "config/platform.hpp"
#include "core/errors/api_error.hpp"
#include "core/errors/core_error.hpp"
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

// The writing end of a child's standard input. Closed when the last user
// lets go, so a kill never closes it under a write that is still blocked.
class StdinPipe {
public:
    explicit StdinPipe(int fd) : fd_(fd) {}
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe();
    std::expected<void, ApiError> write_all(std::span<const std::uint8_t> bytes);

private:
    std::mutex write_mutex_;  // one write at a time, so buffers never interleave
    int fd_;
};

// What the starter of a child keeps: the process and the writing end of its
// standard input. Copies share both; dropping the last copy closes standard
// input, and the child goes on.
class ChildHandle {
public:
    ChildHandle(std::shared_ptr<SharedProcess> process, int stdin_fd)
        : process_(std::move(process)), stdin_(std::make_shared<StdinPipe>(stdin_fd)) {}

    std::uint32_t pid() const { return process_->pid(); }
    // Writes every byte; a child that has gone answers "Broken pipe".
    std::expected<void, ApiError> write_stdin(std::span<const std::uint8_t> bytes) const {
        return stdin_->write_all(bytes);
    }
    // Kills the process, then lets go of standard input, whatever the kill gave.
    static std::expected<void, ApiError> kill(ChildHandle handle);

private:
    std::shared_ptr<SharedProcess> process_;
    std::shared_ptr<StdinPipe> stdin_;
};

struct SpawnedChild {
    EventReceiver events;
    ChildHandle handle;
};

// Starts the child, registers it and starts its two readers and its waiter.
// Events: Stdout and Stderr lines (terminator kept), Error for a read or
// decoding failure, and Terminated last, after both readers have ended.
std::expected<SpawnedChild, ApiError> spawn_child(const ChildCommand& command);

// Kills every registered child; failures are ignored. Entries stay until
// each child's waiter has seen its end.
void kill_all_children();
// Whether the registry holds the pid.
bool child_is_registered(std::uint32_t pid);

// The whole run of a command: standard input closed at once, both outputs
// read together to their ends, then the exit. Not registered.
struct ChildRunOutput {
    ChildExitPayload status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};
std::expected<ChildRunOutput, ApiError> run_child_to_end(const ChildCommand& command);

// Starts the running executable again with the launch arguments and ends
// this process with status 0. Returns only when the new process could not
// be started, with the reason.
std::expected<void, base::IoError> restart_app(const config::LaunchEnv& env);

// The path of a sidecar program: the executable's folder and the name.
std::expected<std::string, CoreError> sidecar_path(std::string_view name);
std::expected<ChildCommand, CoreError> new_sidecar_command(std::string_view name);

}  // namespace zavik::core::services
