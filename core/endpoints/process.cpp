/*
 * Ends or restarts the process through a set of replaceable actions, so the command logic itself
 * makes no system call to do so. Tracked children are killed first in both cases, because nothing
 * here runs after a successful exit or restart.
 */
#include "core/endpoints/process.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/application/manager.hpp"
#include "core/services/child_process.hpp"

namespace zavik::core::endpoints::process {

ProcessActions system_process_actions(const ApplicationHandle& app) {
    return ProcessActions{
        .kill_children = services::kill_all_children,
        .exit =
            [](std::int32_t code) {
                // _Exit runs no exit handlers or destructors and need not flush, so buffered
                // output could be lost without this call.
                std::fflush(nullptr);
                // No shutdown of windows or tasks: the process ends here.
                std::_Exit(code);
            },
        .restart = [app]() { return services::restart_app(managed_state_get<config::LaunchEnv>(app)); },
    };
}

std::expected<void, ChainedError> restart_application(const ProcessActions& actions) {
    actions.kill_children();
    auto restarted = actions.restart();
    // Reached only with actions whose restart returns on success; the system's own ends the
    // process instead.
    if (restarted) return {};
    std::string text = fmt::format("failed to restart app: {}", restarted.error().message());
    std::fprintf(stderr, "%s\n", text.c_str());
    return std::unexpected(ChainedError(std::move(text)));
}

std::expected<void, ChainedError> restart_application(const ApplicationHandle& app) {
    return restart_application(system_process_actions(app));
}

std::expected<base::Json, ChainedError> process_cmd_run(const Cmd& cmd, const ProcessActions& actions) {
    if (const auto* exit = std::get_if<Exit>(&cmd)) {
        actions.kill_children();
        actions.exit(exit->exitCode);
        // Needed for actions whose exit returns; without it the code would go on into the restart.
        return base::Json();
    }
    if (auto restarted = restart_application(actions); !restarted) return std::unexpected(std::move(restarted.error()));
    return base::Json();
}

}  // namespace zavik::core::endpoints::process
