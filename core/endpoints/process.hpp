#pragma once
// The process module's run: exit and relaunch, both after every tracked
// child process has been killed.
#include <cstdint>
#include <expected>
#include <functional>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "core/endpoints/process_cmd.hpp"
#include "core/errors/chained_error.hpp"

namespace zavik::core {
class ApplicationHandle;
}

namespace zavik::core::endpoints::process {

// What the commands do to the process; the program's own end the process
// and do not return (a relaunch returns only when it failed).
struct ProcessActions {
    std::function<void()> kill_children;
    std::function<void(std::int32_t code)> exit;
    std::function<std::expected<void, base::IoError>()> restart;
};

// Kills through the child-process layer; exit flushes the standard streams
// and ends at once with the code (its low byte on Linux: -1 is 255);
// restart is restart_application's relaunch.
ProcessActions system_process_actions(const ApplicationHandle& app);

// A relaunch that could not start the new process is written to the error
// stream and answered with its reason; the client goes on.
std::expected<base::Json, ChainedError> process_cmd_run(const Cmd& cmd, const ProcessActions& actions);

}  // namespace zavik::core::endpoints::process
