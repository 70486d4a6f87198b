#pragma once
// core/startup: the start-up sequence and the run loop, from the builder to running windows.
// Uses errors, paths, application, services, scope, windows, bridge.
//
// The start-up sequence: from the builder and the generated context to the
// running event loop. The caller says how the toolkit's event loop is made, so
// the program runs it on GTK and tests on the headless backend; it is made
// after the window requests, as the sequence orders.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/errors/core_error.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/event_loop.hpp"

namespace zavik::core {

// Makes the toolkit's event loop, or tells why the toolkit cannot start (no
// display). Called once, after the window requests exist.
using EventLoopMaker =
    std::move_only_function<std::expected<std::unique_ptr<platform::toolkit::EventLoop>, std::string>()>;

// Builds the application up to its first windows and the setup hook; the
// self-updater and the run loop are left to run_startup. It installs the
// terminate handler (base::install_terminate_handler) and makes the task
// runtime first. A toolkit that cannot start fails as CoreError Runtime
// with RuntimeError CreateWindow.
std::expected<Application, CoreError> build_application(ApplicationBuilder builder,
                                                        config::GeneratedContext context, EventLoopMaker make_loop);
// The same with a loop made beforehand (tests and the GUI test programs).
std::expected<Application, CoreError> build_application(ApplicationBuilder builder,
                                                        config::GeneratedContext context,
                                                        std::unique_ptr<platform::toolkit::EventLoop> loop);

// Hands the main thread to the event loop with on_lifecycle_event as the
// application's callback; with the default exit hook this never returns.
void run_application(Application app, RunCallback run = {}, runtime::ExitHook exit = {});

// The whole sequence. A failure ends the process with
// "error while running zavik application: <debug form>" and status 101.
// With the default exit hook the loop's end ends the process.
void run_startup(ApplicationBuilder builder, config::GeneratedContext context, EventLoopMaker make_loop,
                 RunCallback run = {}, runtime::ExitHook exit = {});
void run_startup(ApplicationBuilder builder, config::GeneratedContext context,
                 std::unique_ptr<platform::toolkit::EventLoop> loop, RunCallback run = {},
                 runtime::ExitHook exit = {});

}  // namespace zavik::core
