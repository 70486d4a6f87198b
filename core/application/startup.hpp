#pragma once
// The start-up sequence: from the builder and the generated context to the
// running event loop. The toolkit's event loop is given by the caller, so the
// program runs it on GTK and tests on the headless backend.
#include <expected>
#include <memory>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/errors/core_error.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/event_loop.hpp"

namespace zavik::core {

// Builds the application up to its first windows and the setup hook; the
// self-updater and the run loop are left to run_startup.
std::expected<Application, CoreError> build_application(ApplicationBuilder builder,
                                                        config::GeneratedContext context,
                                                        std::unique_ptr<platform::toolkit::EventLoop> loop);

// The whole sequence. A failure ends the process with
// "error while running zavik application: <debug form>" and status 101.
// With the default exit hook the loop's end ends the process.
void run_startup(ApplicationBuilder builder, config::GeneratedContext context,
                 std::unique_ptr<platform::toolkit::EventLoop> loop, RunCallback run = {},
                 runtime::ExitHook exit = {});

}  // namespace zavik::core
