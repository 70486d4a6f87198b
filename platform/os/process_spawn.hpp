#pragma once
// Starting an operating-system process: the program with its arguments, an
// explicit environment, a working folder and the three standard streams,
// never through a shell. The new process starts with every signal at its
// default disposition, an empty signal mask, and no descriptor of ours but
// the three it is given.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace zavik::platform::os {

struct SpawnRequest {
    // A path, or a bare name looked up in the client's own PATH (never in
    // the child's environment, so a page's variables cannot pick the binary).
    std::string program;
    std::vector<std::string> args;
    // "NAME=value" texts, the child's whole environment.
    std::vector<std::string> environment;
    std::optional<std::filesystem::path> current_dir;
    // Descriptors that become the child's 0, 1 and 2; -1 keeps ours.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Fails with the system's error; texts holding NUL bytes fail with
// InvalidInput "nul byte found in provided data".
std::expected<pid_t, base::IoError> spawn_process(const SpawnRequest& request);

// The client's own environment as "NAME=value" texts.
std::vector<std::string> current_environment();

// Two ends of a new pipe, both close-on-exec and numbered above 2.
struct PipeEnds {
    int read = -1;
    int write = -1;
};
std::expected<PipeEnds, base::IoError> make_pipe();

// SIGPIPE ignored for the whole process, once: a write to a child that has
// gone answers EPIPE instead of ending the client.
void ignore_sigpipe();

}  // namespace zavik::platform::os
