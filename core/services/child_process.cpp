#include "core/services/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <shared_mutex>
#include <system_error>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"
#include "base/text_hash.hpp"
#include "config/io.hpp"
#include "core/services/child_line_reader.hpp"
#include "core/services/child_output.hpp"
#include "core/services/child_registry.hpp"

namespace zavik::core::services {
namespace {

using platform::os::PipeEnds;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both readers hold the read side while they read; the waiter takes the
// write side only after both have taken theirs, so its event is the last.
struct OutputGuard {
    std::shared_mutex lock;
    std::latch readers_started{2};
};

ChildExitPayload exit_payload(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ChildExitPayload{info.si_status, std::nullopt};
    return ChildExitPayload{std::nullopt, info.si_status};
}

// False when the system has no thread to give (a page that starts children
// by the thousand can reach its limit); the caller undoes the start.
template <class F>
bool start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return true;
    } catch (...) {
        // std::system_error, or std::bad_alloc for the thread's state.
        return false;
    }
}

// A child's threads catch at their top: what fails there is told to the
// page as an Error event with the fixed out-of-memory text (which needs no
// memory), and the thread still gives back its part of the channel.
void tell_failure(EventChannel& channel) noexcept {
    try {
        channel.send(CommandError{kChildOutOfMemory});
    } catch (...) {
    }
}

void pipe_reader_thread(std::shared_ptr<EventChannel> channel, std::shared_ptr<OutputGuard> guard, int fd,
                        bool is_stdout, std::optional<base::TextEncoding> encoding, base::Share share,
                        std::optional<std::chrono::milliseconds> wait_limit) noexcept {
    bool started = false;
    try {
        std::shared_lock read_side(guard->lock);
        guard->readers_started.count_down();
        started = true;
        read_child_lines(fd, is_stdout, encoding, *channel, std::move(share), wait_limit);
    } catch (...) {
        // Only the lock can throw here, before the pipe was taken: the
        // waiter still goes on, and the pipe closes.
        if (!started) guard->readers_started.count_down();
        tell_failure(*channel);
        ::close(fd);
    }
    channel->drop_sender();
}

void wait_for_child(EventChannel& channel, OutputGuard& guard, const std::shared_ptr<SharedProcess>& process);

void child_waiter_thread(std::shared_ptr<EventChannel> channel, std::shared_ptr<OutputGuard> guard,
                         std::shared_ptr<SharedProcess> process) noexcept {
    try {
        wait_for_child(*channel, *guard, process);
    } catch (...) {
        tell_failure(*channel);
    }
    channel->drop_sender();
}

void wait_for_child(EventChannel& channel, OutputGuard& guard, const std::shared_ptr<SharedProcess>& process) {
    std::optional<std::expected<ChildExitPayload, base::IoError>> status;
    try {
        status = process->wait();
    } catch (const std::bad_alloc&) {
        // Only the text of a failed wait allocates.
    }
    // The receiver may stop waiting for its page now: what is left of the
    // output is bounded by what the pipes and readers hold.
    channel.mark_ended();
    guard.readers_started.wait();
    {
        std::unique_lock write_side(guard.lock);
        if (!status) {
            channel.send(CommandError{kChildOutOfMemory});
        } else if (!*status) {
            try {
                channel.send(CommandError{status->error().message()});
            } catch (const std::bad_alloc&) {
                channel.send(CommandError{kChildOutOfMemory});
            }
        } else {
            unregister_child(process);
            channel.send(**status);
        }
    }
}

// The inherited environment without the variables that `env` sets, then
// each variable of `env` once, with its last value, in the order of the
// last occurrences. One pass over each list, so a page's thousands of
// variables cost no more than reading them. Names hold no "=" (the shell
// module refuses such names before a command is built).
std::vector<std::string> os_environment(const ChildCommand& command) {
    base::TextViewMap<std::size_t> last;
    last.reserve(command.env.size());
    for (std::size_t i = 0; i < command.env.size(); ++i) last.insert_or_assign(command.env[i].first, i);

    std::vector<std::string> environment;
    if (!command.env_clear) {
        for (auto& pair : platform::os::current_environment()) {
            const auto equals = pair.find('=');
            if (equals != std::string::npos && last.contains(std::string_view(pair).substr(0, equals))) continue;
            environment.push_back(std::move(pair));
        }
    }
    environment.reserve(environment.size() + last.size());
    for (std::size_t i = 0; i < command.env.size(); ++i) {
        const auto& [name, value] = command.env[i];
        if (last.at(name) == i) environment.push_back(name + "=" + value);
    }
    return environment;
}

}  // namespace

platform::os::SpawnRequest to_os_command(const ChildCommand& command) {
    platform::os::SpawnRequest request;
    request.program = command.program;
    request.args = command.args;
    request.environment = os_environment(command);
    request.current_dir = command.current_dir;
    return request;
}

std::expected<ChildExitPayload, base::IoError> SharedProcess::wait() {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid stays ours until it is
    // reaped below, under the lock that every kill takes.
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(base::IoError::last_os_error());
    }
    std::lock_guard lock(mutex_);
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &reaped, WEXITED) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::IoError::last_os_error());
    }
    reaped_ = true;
    return exit_payload(reaped);
}

std::expected<void, base::IoError> SharedProcess::kill() {
    std::lock_guard lock(mutex_);
    if (reaped_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(base::IoError::last_os_error());
    return {};
}

namespace {

std::atomic<std::uint64_t> g_child_serial{0};

}  // namespace

ChildHandle::ChildHandle(std::shared_ptr<SharedProcess> process, std::shared_ptr<StdinPipe> stdin_pipe,
                         std::shared_ptr<EventChannel> output)
    : process_(std::move(process)),
      stdin_(std::make_shared<StdinOwner>(std::move(stdin_pipe))),
      output_(std::move(output)),
      serial_(++g_child_serial) {}

std::expected<void, ApiError> ChildHandle::kill(ChildHandle handle) {
    auto killed = handle.process_->kill();
    // Its readers stop and give back their threads and pipes at once,
    // whether or not its page takes the events.
    if (handle.output_) handle.output_->discard_output();
    handle.stdin_->pipe->close_writes();
    if (!killed) return std::unexpected(ApiError(ApiError::Io{killed.error()}));
    return {};
}

std::expected<SpawnedChild, ApiError> spawn_child(const ChildCommand& command, base::Share share,
                                                  std::optional<std::chrono::milliseconds> wait_limit) {
    platform::os::ignore_sigpipe();
    if (!share) share = base::client_budget().make_share(config::limits::kChildShareBytes);
    auto request = to_os_command(command);
    std::array<PipeEnds, 3> pipes{};  // stdout, stderr, stdin
    auto close_all = [&pipes] {
        for (auto& p : pipes) {
            close_fd(p.read);
            close_fd(p.write);
        }
    };
    // An end still held here when the start ends, however it ends (an
    // exception included), is closed; an end handed on is set to -1.
    struct PipesCloser {
        decltype(close_all)& close;
        ~PipesCloser() { close(); }
    } closer{close_all};
    for (auto& p : pipes) {
        auto made = platform::os::make_pipe();
        if (!made) return std::unexpected(ApiError(ApiError::Io{made.error()}));
        p = *made;
    }
    request.stdout_fd = pipes[0].write;
    request.stderr_fd = pipes[1].write;
    request.stdin_fd = pipes[2].read;
    auto pid = platform::os::spawn_process(request);
    if (!pid) return std::unexpected(ApiError(ApiError::Io{pid.error()}));
    close_fd(pipes[0].write);
    close_fd(pipes[1].write);
    close_fd(pipes[2].read);

    // What the child needs is made before it is registered; without it the
    // child goes at once, reaped here, and every descriptor with it.
    std::shared_ptr<SharedProcess> process;
    std::shared_ptr<OutputGuard> guard;
    std::shared_ptr<EventChannel> channel;
    std::optional<ChildHandle> handle;
    try {
        process = std::make_shared<SharedProcess>(*pid);
        guard = std::make_shared<OutputGuard>();
        channel = std::make_shared<EventChannel>(3);
        auto stdin_pipe = std::make_shared<StdinPipe>(pipes[2].write);
        pipes[2].write = -1;  // the pipe's now
        handle.emplace(process, std::move(stdin_pipe), channel);
        register_child(process);
    } catch (const std::bad_alloc&) {
        if (process) {
            (void)process->kill();
            (void)process->wait();
        } else {
            ::kill(*pid, SIGKILL);
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED) != 0 && errno == EINTR) {
            }
        }
        return std::unexpected(
            ApiError(ApiError::Io{base::IoError(base::IoErrorKind::OutOfMemory, kChildOutOfMemory)}));
    }
    auto start_reader = [&](int& fd, bool is_stdout) {
        if (!start_thread([channel, guard, fd, is_stdout, encoding = command.encoding, share, wait_limit] {
                pipe_reader_thread(channel, guard, fd, is_stdout, encoding, share, wait_limit);
            })) {
            return false;
        }
        fd = -1;  // the reader's now
        return true;
    };
    const bool out_started = start_reader(pipes[0].read, true);
    const bool err_started = out_started && start_reader(pipes[1].read, false);
    if (!err_started || !start_thread([channel, guard, process] { child_waiter_thread(channel, guard, process); })) {
        // Undone in place: the child goes, and is reaped and unregistered
        // here; nobody will take the events, so a reader that did start
        // drops them and ends at the end of its pipe. The handle closes
        // standard input.
        channel->drop_receiver();
        (void)process->kill();
        (void)process->wait();
        unregister_child(process);
        return std::unexpected(ApiError(ApiError::Io{base::IoError(base::IoErrorKind::Other, "failed to spawn thread")}));
    }
    return SpawnedChild{EventReceiver(channel), std::move(*handle)};
}

std::string output_limit_message(std::uint64_t max_output_bytes) {
    return fmt::format("child output exceeds the limit of {} bytes; the child was killed", max_output_bytes);
}

std::expected<ChildRunOutput, ApiError> run_child_to_end(const ChildCommand& command, std::uint64_t max_output_bytes,
                                                         base::Share share, RoomDeadline* deadline) {
    RoomDeadline each_wait;
    RoomDeadline& until = deadline ? *deadline : each_wait;
    platform::os::ignore_sigpipe();
    auto io_error = [](base::IoError e) { return std::unexpected(ApiError(ApiError::Io{std::move(e)})); };
    auto request = to_os_command(command);
    std::array<PipeEnds, 3> pipes{};
    auto close_all = [&pipes] {
        for (auto& p : pipes) {
            close_fd(p.read);
            close_fd(p.write);
        }
    };
    for (auto& p : pipes) {
        auto made = platform::os::make_pipe();
        if (!made) {
            close_all();
            return io_error(made.error());
        }
        p = *made;
    }
    request.stdout_fd = pipes[0].write;
    request.stderr_fd = pipes[1].write;
    request.stdin_fd = pipes[2].read;
    auto pid = platform::os::spawn_process(request);
    close_fd(pipes[0].write);
    close_fd(pipes[1].write);
    close_fd(pipes[2].read);
    close_fd(pipes[2].write);  // standard input ends at once
    if (!pid) {
        close_all();
        return io_error(pid.error());
    }

    // Each output's buffer holds the room of its capacity, in its page's
    // share.
    const base::Account account{&base::client_budget(), std::move(share)};
    ChildRunOutput out;
    if (auto held = base::admit_new(0, account)) out.held = std::move(*held);
    std::array<base::HeldBuffer, 2> sinks{base::HeldBuffer(account), base::HeldBuffer(account)};
    std::array<pollfd, 2> fds{pollfd{pipes[0].read, POLLIN, 0}, pollfd{pipes[1].read, POLLIN, 0}};
    std::optional<base::IoError> read_error;
    // Set when the run stops early: the child is killed and its output dropped.
    std::optional<base::IoError> stopped;
    std::array<char, 8192> buffer{};
    std::uint64_t total = 0;
    try {
        // Both pipes at once, so a child that fills one never stalls on the other.
        while (!stopped && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                read_error = base::IoError::last_os_error();
                break;
            }
            for (std::size_t i = 0; i < fds.size() && !stopped; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && !read_error) read_error = base::IoError::last_os_error();
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                total += static_cast<std::uint64_t>(n);
                if (total > max_output_bytes) {
                    stopped = base::IoError(base::IoErrorKind::FileTooLarge, output_limit_message(max_output_bytes));
                    break;
                }
                // Room first: until there is, the child waits in its write,
                // within what is left of the run's one deadline.
                const auto length = static_cast<std::size_t>(n);
                if (auto room = grow_buffer_by(sinks[i], length, max_output_bytes, until); !room) {
                    stopped = base::IoError(base::IoErrorKind::OutOfMemory, std::move(room.error()));
                    break;
                }
                std::memcpy(sinks[i].spare().data(), buffer.data(), length);
                sinks[i].commit(length);
            }
        }
    } catch (const std::bad_alloc&) {
        stopped = base::IoError(base::IoErrorKind::OutOfMemory, kChildOutOfMemory);
    }
    if (!stopped) {
        // The bytes go on with their room.
        auto take = [&out](base::HeldBuffer& sink, std::string& bytes) {
            auto held = sink.release();
            bytes = std::move(held.value);
            out.held.absorb(std::move(held.room));
        };
        take(sinks[0], out.stdout_bytes);
        take(sinks[1], out.stderr_bytes);
    }
    if (stopped) {
        out = ChildRunOutput{};
        // Not yet reaped, so the pid is still this child's.
        ::kill(*pid, SIGKILL);
    }
    for (auto& f : fds) close_fd(f.fd);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED) != 0) {
        if (errno == EINTR) continue;
        return io_error(base::IoError::last_os_error());
    }
    if (stopped) return io_error(std::move(*stopped));
    if (read_error) return io_error(*read_error);
    out.status = exit_payload(info);
    return out;
}

std::expected<void, base::IoError> restart_app(const config::LaunchEnv& env) {
    auto exe = config::current_exe();
    if (!exe) return std::unexpected(exe.error());
    platform::os::SpawnRequest request;
    request.program = exe->string();
    request.args = env.args;
    request.environment = platform::os::current_environment();
    auto pid = platform::os::spawn_process(request);
    if (!pid) return std::unexpected(pid.error());
    std::fflush(nullptr);
    std::_Exit(0);
}

std::expected<std::string, CoreError> sidecar_path(std::string_view name) {
    // The name is the last part of a configured entry; anything that could
    // leave the executable's folder is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(CoreError(CoreError::Io{
            base::IoError(base::IoErrorKind::InvalidInput, fmt::format("invalid sidecar name: {}", name))}));
    }
    auto exe = config::current_exe();
    if (!exe) return std::unexpected(CoreError(CoreError::Io{exe.error()}));
    auto folder = exe->parent_path();
    if (folder.empty()) {
        return std::unexpected(CoreError(
            CoreError::FailedToExecuteApi{ApiError(ApiError::Command{"Could not evaluate executable dir"})}));
    }
    return (folder / std::string(name)).string();
}

std::expected<ChildCommand, CoreError> new_sidecar_command(std::string_view name) {
    auto path = sidecar_path(name);
    if (!path) return std::unexpected(path.error());
    return ChildCommand(std::move(*path));
}

}  // namespace zavik::core::services
