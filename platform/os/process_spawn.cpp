#include "platform/os/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace zavik::platform::os {
namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

base::IoError nul_error() { return base::IoError(base::IoErrorKind::InvalidInput, "nul byte found in provided data"); }

// Keeps a descriptor out of 0..2 so that the child's dup2 onto its standard
// streams always clears close-on-exec.
std::expected<int, base::IoError> above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(base::IoError::from_errno(saved));
    return moved;
}

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::expected<pid_t, base::IoError> spawn_process(const SpawnRequest& request) {
    if (has_nul(request.program)) return std::unexpected(nul_error());
    for (const auto& arg : request.args) {
        if (has_nul(arg)) return std::unexpected(nul_error());
    }
    for (const auto& pair : request.environment) {
        if (has_nul(pair)) return std::unexpected(nul_error());
    }
    if (request.current_dir && has_nul(request.current_dir->native())) return std::unexpected(nul_error());

    SpawnAttributes s;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    if (request.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, request.stdin_fd, 0);
    if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, request.stdout_fd, 1);
    if (request.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, request.stderr_fd, 2);
    if (request.current_dir) posix_spawn_file_actions_addchdir_np(&s.actions, request.current_dir->c_str());
    // Descriptors some library opened without close-on-exec stay ours too.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& pair : request.environment) envp.push_back(const_cast<char*>(pair.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp looks a bare name up in the PATH of this process.
    int rc = ::posix_spawnp(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(base::IoError::from_errno(rc));
    return pid;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** p = environ; p && *p; ++p) out.emplace_back(*p);
    return out;
}

std::expected<PipeEnds, base::IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::last_os_error());
    auto read = above_stdio(fds[0]);
    if (!read) {
        ::close(fds[1]);
        return std::unexpected(read.error());
    }
    auto write = above_stdio(fds[1]);
    if (!write) {
        ::close(*read);
        return std::unexpected(write.error());
    }
    return PipeEnds{*read, *write};
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace zavik::platform::os
