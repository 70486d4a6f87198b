#pragma once
// What ends or restarts the process, apart from the process module's
// decoding, so that the updater's relaunch after an installation is the same
// restart as the module's "relaunch".
#include <cstdint>
#include <expected>
#include <functional>

#include "base/io_error.hpp"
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
// restart starts the executable again with the launch arguments and ends
// this process.
ProcessActions system_process_actions(const ApplicationHandle& app);

// Kills every tracked child, then restarts. Returns only when the new
// process could not be started: the failure is written to the error stream
// as "failed to restart app: {}" and answered with that text; the client
// goes on.
std::expected<void, ChainedError> restart_application(const ProcessActions& actions);
std::expected<void, ChainedError> restart_application(const ApplicationHandle& app);

}  // namespace zavik::core::endpoints::process
