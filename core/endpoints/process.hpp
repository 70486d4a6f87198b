#pragma once
// The process module's run: exit and relaunch, both after every tracked
// child process has been killed.
#include <expected>

#include "base/json.hpp"
#include "core/endpoints/process_actions.hpp"
#include "core/endpoints/process_cmd.hpp"
#include "core/errors/chained_error.hpp"

namespace zavik::core::endpoints::process {

// "relaunch" is restart_application: a relaunch that could not start the
// new process is answered with its reason and the client goes on.
std::expected<base::Json, ChainedError> process_cmd_run(const Cmd& cmd, const ProcessActions& actions);

}  // namespace zavik::core::endpoints::process
