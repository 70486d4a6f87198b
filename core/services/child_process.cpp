#include "core/services/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/text_hash.hpp"
#include "config/io.hpp"
#include "core/services/child_output.hpp"

namespace zavik::core::services {
namespace {

using platform::os::PipeEnds;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The registry of every child started by spawn_child.
struct ProcessChildStore {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<SharedProcess>> children;
};

ProcessChildStore& process_child_store() {
    static ProcessChildStore* store = new ProcessChildStore();  // never dropped: children may outlive main
    return *store;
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
    } catch (const std::system_error&) {
        return false;
    }
}

// A short fixed text, held without an allocation, for the one failure that
// cannot afford a longer one.
constexpr const char* kOutOfMemory = "out of memory";

// Appends one line, or a piece of at most `max` bytes of a longer one, to
// `line`. The line ends as read_line ends it; answers whether it was cut at
// the bound instead. An empty `line` afterwards means end of input.
std::expected<bool, base::IoError> read_line_piece(config::BufferedReader& reader, std::string& line,
                                                   std::size_t max) {
    for (;;) {
        auto chunk = reader.fill_buf();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        if (bytes.empty()) return false;
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) end = bytes.find('\r');
        const std::size_t room = max - line.size();
        if (end != std::string_view::npos && end < room) {
            line.append(bytes.substr(0, end + 1));
            reader.consume(end + 1);
            return false;
        }
        const std::size_t take = std::min(bytes.size(), room);
        line.append(bytes.substr(0, take));
        reader.consume(take);
        if (line.size() >= max) return true;
    }
}

// Where a piece cut at the bound ends so that the decoder goes on with the
// rest: after the last whole UTF-8 character, or the last whole UTF-16 code
// unit that does not open a surrogate pair. Single-byte encodings cut
// anywhere; the other multi-byte ones are cut at the bound.
std::size_t resume_point(std::string_view piece, const std::optional<base::TextEncoding>& encoding) {
    const std::string name = encoding ? encoding->name() : "UTF-8";
    const std::size_t size = piece.size();
    if (name == "UTF-8") {
        // Back over at most three continuation bytes to the lead byte.
        std::size_t lead = size;
        for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
            const auto byte = static_cast<unsigned char>(piece[size - back]);
            if ((byte & 0xC0) != 0x80) {
                lead = size - back;
                break;
            }
        }
        if (lead == size) return size;  // not UTF-8 there: the decoder reports it as it stands
        const auto byte = static_cast<unsigned char>(piece[lead]);
        const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return size - lead < length ? lead : size;
    }
    if (name == "UTF-16LE" || name == "UTF-16BE") {
        std::size_t cut = size - size % 2;
        if (cut >= 2) {
            const auto high = static_cast<unsigned char>(piece[cut - (name == "UTF-16LE" ? 1 : 2)]);
            if (high >= 0xD8 && high <= 0xDB) cut -= 2;
        }
        return cut;
    }
    return size;
}

void pipe_reader_thread(std::shared_ptr<EventChannel> channel, std::shared_ptr<OutputGuard> guard, int fd,
                        bool is_stdout, std::optional<base::TextEncoding> encoding) {
    {
        std::shared_lock read_side(guard->lock);
        guard->readers_started.count_down();
        config::BufferedReader reader = config::BufferedReader::from_fd(fd);
        std::string line;
        // The bytes of a cut piece that the next piece begins with.
        std::string carried;
        // A piece that goes on a cut line is not the start of a line: a
        // byte-order mark there is text.
        bool continues = false;
        for (;;) {
            try {
                line.assign(carried);
                carried.clear();
                auto read = read_line_piece(reader, line, kMaxLineBytes);
                if (!read) {
                    channel->send(CommandError{read.error().message()});
                    break;
                }
                if (line.empty()) break;
                const bool cut = *read;
                if (cut) {
                    const std::size_t end = resume_point(line, encoding);
                    carried.assign(line, end, std::string::npos);
                    line.resize(end);
                }
                std::expected<std::string, base::Utf8Error> text;
                if (continues && encoding) {
                    text = encoding->decode(line);
                } else {
                    text = decode_child_output(line, encoding);
                }
                continues = cut;
                if (!text) {
                    channel->send(CommandError{text.error().message()});
                } else if (is_stdout) {
                    channel->send(CommandStdout{std::move(*text)});
                } else {
                    channel->send(CommandStderr{std::move(*text)});
                }
            } catch (const std::bad_alloc&) {
                // The piece is lost; the reader goes on, so the child is
                // never left blocked on a pipe that nobody reads.
                line = std::string();
                carried = std::string();
                continues = false;
                channel->send(CommandError{kOutOfMemory});
            }
        }
        ::close(fd);
    }
    channel->drop_sender();
}

void child_waiter_thread(std::shared_ptr<EventChannel> channel, std::shared_ptr<OutputGuard> guard,
                         std::shared_ptr<SharedProcess> process) {
    std::optional<std::expected<ChildExitPayload, base::IoError>> status;
    try {
        status = process->wait();
    } catch (const std::bad_alloc&) {
        // Only the text of a failed wait allocates.
    }
    guard->readers_started.wait();
    {
        std::unique_lock write_side(guard->lock);
        if (!status) {
            channel->send(CommandError{kOutOfMemory});
        } else if (!*status) {
            try {
                channel->send(CommandError{status->error().message()});
            } catch (const std::bad_alloc&) {
                channel->send(CommandError{kOutOfMemory});
            }
        } else {
            {
                auto& store = process_child_store();
                std::lock_guard lock(store.mutex);
                auto found = store.children.find(process->pid());
                if (found != store.children.end() && found->second == process) store.children.erase(found);
            }
            channel->send(**status);
        }
    }
    channel->drop_sender();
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

ApiError broken_pipe() { return ApiError(ApiError::Io{base::IoError::from_errno(EPIPE)}); }

}  // namespace

StdinPipe::StdinPipe(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Our own end only: the child's reading end is another open file.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

StdinPipe::~StdinPipe() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StdinPipe::write_async(std::vector<std::uint8_t> bytes, StdinWriteDone done) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        done(std::unexpected(broken_pipe()));
        return;
    }
    if (!queue_.empty() && queued_bytes_ + bytes.size() > kMaxPendingStdinBytes) {
        lock.unlock();
        done(std::unexpected(ApiError(ApiError::Io{base::IoError(
            base::IoErrorKind::WouldBlock,
            fmt::format("more than {} bytes wait for the child's standard input", kMaxPendingStdinBytes))})));
        return;
    }
    queued_bytes_ += bytes.size();
    queue_.push_back(Pending{std::move(bytes), std::move(done)});
    if (writer_running_) return;
    writer_running_ = true;
    lock.unlock();
    try {
        std::thread([self = shared_from_this()] { self->run_writer(); }).detach();
    } catch (const std::system_error&) {
        // No thread to write with: every waiting write fails, none hangs.
        std::deque<Pending> failed;
        {
            std::lock_guard relock(mutex_);
            failed.swap(queue_);
            queued_bytes_ = 0;
            writer_running_ = false;
        }
        for (auto& pending : failed) {
            pending.done(std::unexpected(ApiError(ApiError::Io{base::IoError(
                base::IoErrorKind::Other, "failed to spawn thread")})));
        }
    }
}

void StdinPipe::run_writer() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        Pending pending = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= pending.bytes.size();
        const bool closed = closed_;
        lock.unlock();
        auto written = closed ? std::expected<void, ApiError>(std::unexpected(broken_pipe())) : write_one(pending.bytes);
        pending.bytes = {};
        pending.done(std::move(written));
        pending.done = nullptr;
        lock.lock();
    }
    writer_running_ = false;
}

std::expected<void, ApiError> StdinPipe::write_one(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                std::array<pollfd, 2> fds{pollfd{fd_, POLLOUT, 0}, pollfd{wake_fd_, POLLIN, 0}};
                if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                    return std::unexpected(ApiError(ApiError::Io{base::IoError::last_os_error()}));
                }
                if (fds[1].revents != 0) return std::unexpected(broken_pipe());
                continue;
            }
            return std::unexpected(ApiError(ApiError::Io{base::IoError::last_os_error()}));
        }
        if (written == 0) {
            return std::unexpected(
                ApiError(ApiError::Io{base::IoError(base::IoErrorKind::WriteZero, "failed to write whole buffer")}));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, ApiError> StdinPipe::write_all(std::span<const std::uint8_t> bytes) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<void, ApiError>> answer;
    write_async(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), [&](std::expected<void, ApiError> result) {
        std::lock_guard lock(mutex);
        answer = std::move(result);
        cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
}

void StdinPipe::close_writes() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

ChildHandle::ChildHandle(std::shared_ptr<SharedProcess> process, int stdin_fd)
    : process_(std::move(process)), stdin_(std::make_shared<StdinPipe>(stdin_fd)), serial_(++g_child_serial) {}

std::expected<void, ApiError> ChildHandle::kill(ChildHandle handle) {
    auto killed = handle.process_->kill();
    handle.stdin_->close_writes();
    if (!killed) return std::unexpected(ApiError(ApiError::Io{killed.error()}));
    return {};
}

std::expected<SpawnedChild, ApiError> spawn_child(const ChildCommand& command) {
    platform::os::ignore_sigpipe();
    auto request = to_os_command(command);
    std::array<PipeEnds, 3> pipes{};  // stdout, stderr, stdin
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
            return std::unexpected(ApiError(ApiError::Io{made.error()}));
        }
        p = *made;
    }
    request.stdout_fd = pipes[0].write;
    request.stderr_fd = pipes[1].write;
    request.stdin_fd = pipes[2].read;
    auto pid = platform::os::spawn_process(request);
    if (!pid) {
        close_all();
        return std::unexpected(ApiError(ApiError::Io{pid.error()}));
    }
    close_fd(pipes[0].write);
    close_fd(pipes[1].write);
    close_fd(pipes[2].read);

    auto process = std::make_shared<SharedProcess>(*pid);
    auto guard = std::make_shared<OutputGuard>();
    {
        auto& store = process_child_store();
        std::lock_guard lock(store.mutex);
        store.children[process->pid()] = process;
    }
    auto channel = std::make_shared<EventChannel>(3);
    const bool out_started = start_thread([channel, guard, fd = pipes[0].read, encoding = command.encoding] {
        pipe_reader_thread(channel, guard, fd, true, encoding);
    });
    const bool err_started = out_started && start_thread([channel, guard, fd = pipes[1].read, encoding = command.encoding] {
        pipe_reader_thread(channel, guard, fd, false, encoding);
    });
    if (!err_started || !start_thread([channel, guard, process] { child_waiter_thread(channel, guard, process); })) {
        // Undone in place: the child goes, and is reaped and unregistered
        // here; readers that did start end at the end of their pipes.
        (void)process->kill();
        (void)process->wait();
        {
            auto& store = process_child_store();
            std::lock_guard lock(store.mutex);
            auto found = store.children.find(process->pid());
            if (found != store.children.end() && found->second == process) store.children.erase(found);
        }
        if (!out_started) ::close(pipes[0].read);
        if (!err_started) ::close(pipes[1].read);
        ::close(pipes[2].write);
        return std::unexpected(ApiError(ApiError::Io{base::IoError(base::IoErrorKind::Other, "failed to spawn thread")}));
    }
    return SpawnedChild{EventReceiver(channel), ChildHandle(process, pipes[2].write)};
}

void kill_all_children() {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    for (auto& [pid, process] : store.children) (void)process->kill();
}

bool child_is_registered(std::uint32_t pid) {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    return store.children.contains(pid);
}

std::string output_limit_message(std::uint64_t max_output_bytes) {
    return fmt::format("child output exceeds the limit of {} bytes; the child was killed", max_output_bytes);
}

std::expected<ChildRunOutput, ApiError> run_child_to_end(const ChildCommand& command, std::uint64_t max_output_bytes) {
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

    ChildRunOutput out;
    std::array<std::string*, 2> sinks{&out.stdout_bytes, &out.stderr_bytes};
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
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    } catch (const std::bad_alloc&) {
        out = ChildRunOutput{};
        stopped = base::IoError(base::IoErrorKind::OutOfMemory, kOutOfMemory);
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
