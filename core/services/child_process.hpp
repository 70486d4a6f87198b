#pragma once
// The child-process layer: programs started with three pipes, their output
// turned into a stream of events, and a process-wide registry of the
// children it started so that all of them can be killed at exit or relaunch.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The longest piece of a line that a reader gathers: a line without an end
// reaches the page in pieces of at most this many bytes, cut where the
// decoder can go on, so that memory stays bounded however long the line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// The most bytes that may wait for a child's standard input beyond the write
// in progress; a write past it is refused at once.
inline constexpr std::size_t kMaxPendingStdinBytes = std::size_t{64} << 20;
// The most output a whole run holds by default, as for an HTTP body.
inline constexpr std::uint64_t kDefaultMaxRunOutputBytes = std::uint64_t{256} << 20;

using StdinWriteDone = std::move_only_function<void(std::expected<void, ApiError>)>;

// The writing end of a child's standard input. Writes wait in a queue and
// are written by a thread of the pipe's own, so a child that never reads
// holds no caller and no task worker; closing the pipe ends them with
// "Broken pipe". The end is closed when the last user lets go.
class StdinPipe : public std::enable_shared_from_this<StdinPipe> {
public:
    explicit StdinPipe(int fd);
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe();
    // Queues the bytes; `done` is called once they are all written or the
    // write has failed, on the writer thread (or here, for a refusal).
    void write_async(std::vector<std::uint8_t> bytes, StdinWriteDone done);
    // The same, waiting for the answer.
    std::expected<void, ApiError> write_all(std::span<const std::uint8_t> bytes);
    // Ends the write in progress and every queued one with "Broken pipe";
    // later writes fail at once.
    void close_writes();

private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        StdinWriteDone done;
    };
    void run_writer();
    std::expected<void, ApiError> write_one(std::span<const std::uint8_t> bytes);

    std::mutex mutex_;
    std::deque<Pending> queue_;
    std::size_t queued_bytes_ = 0;
    bool writer_running_ = false;
    bool closed_ = false;
    int fd_;
    int wake_fd_;  // an eventfd that close_writes signals
};

// What the starter of a child keeps: the process and the writing end of its
// standard input. Copies share both; dropping the last copy closes standard
// input, and the child goes on.
class ChildHandle {
public:
    ChildHandle(std::shared_ptr<SharedProcess> process, int stdin_fd);

    std::uint32_t pid() const { return process_->pid(); }
    // Unique to one started child for the whole run, where a pid may be
    // given again to a later child.
    std::uint64_t serial() const { return serial_; }
    // Writes every byte; a child that has gone answers "Broken pipe".
    std::expected<void, ApiError> write_stdin(std::span<const std::uint8_t> bytes) const {
        return stdin_->write_all(bytes);
    }
    void write_stdin_async(std::vector<std::uint8_t> bytes, StdinWriteDone done) const {
        stdin_->write_async(std::move(bytes), std::move(done));
    }
    // Kills the process, ends its waiting writes, then lets go of standard
    // input, whatever the kill gave.
    static std::expected<void, ApiError> kill(ChildHandle handle);

private:
    std::shared_ptr<SharedProcess> process_;
    std::shared_ptr<StdinPipe> stdin_;
    std::uint64_t serial_;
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
// read together to their ends, then the exit. Not registered. Output past
// `max_output_bytes` (both streams together) kills the child and fails the
// run with output_limit_message.
struct ChildRunOutput {
    ChildExitPayload status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};
std::expected<ChildRunOutput, ApiError> run_child_to_end(const ChildCommand& command,
                                                         std::uint64_t max_output_bytes = kDefaultMaxRunOutputBytes);
std::string output_limit_message(std::uint64_t max_output_bytes);

// Starts the running executable again with the launch arguments and ends
// this process with status 0. Returns only when the new process could not
// be started, with the reason.
std::expected<void, base::IoError> restart_app(const config::LaunchEnv& env);

// The path of a sidecar program: the executable's folder and the name.
std::expected<std::string, CoreError> sidecar_path(std::string_view name);
std::expected<ChildCommand, CoreError> new_sidecar_command(std::string_view name);

}  // namespace zavik::core::services
