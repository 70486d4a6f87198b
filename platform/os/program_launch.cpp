#include "platform/os/program_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/os/windows_command_line.hpp"

extern char** environ;

namespace zavik::platform::os {
namespace {

std::string host_path(std::string_view program) {
    std::string path(program);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Spawns without a shell, with default signal dispositions; stdout goes to
// `stdout_fd` when it is not -1. Answers the child's pid.
std::expected<pid_t, base::IoError> spawn(const std::string& path, std::span<const std::string> args, int stdout_fd) {
    std::vector<char*> argv;
    std::string arg0 = path;
    argv.push_back(arg0.data());
    std::vector<std::string> copies(args.begin(), args.end());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd != -1) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(base::IoError::from_errno(rc));
    return pid;
}

}  // namespace

std::expected<void, base::IoError> shell_open_program(std::string_view program, std::string_view parameters) {
    auto args = split_windows_command_line(parameters);
    auto pid = spawn(host_path(program), args, -1);
    if (!pid) return std::unexpected(std::move(pid.error()));
    return {};
}

std::expected<ProgramOutcome, base::IoError> run_program_and_wait(std::string_view program,
                                                                  std::span<const std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::IoError::last_os_error());
    auto pid = spawn(host_path(program), args, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(std::move(pid.error()));
    }
    ProgramOutcome outcome;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(base::IoError::last_os_error());
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace zavik::platform::os
