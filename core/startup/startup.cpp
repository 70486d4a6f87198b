/*
 * Takes a builder and a generated context through the ordered steps from process set-up to a
 * running event loop. Settings are moved into the manager first, window requests are gathered
 * next, and the toolkit loop is made after them; the runtime and application handle then tie loop
 * and manager together. Scopes and the launch environment go into the manager's state before
 * plugins and windows, and the setup hook comes last. A failed step returns its CoreError at once,
 * which run_startup turns into the end of the process.
 */
#include "core/startup/startup.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/memory_budget.hpp"
#include "core/events/page_share.hpp"
#include "core/paths/base_directory.hpp"
#include "core/application/async_runtime.hpp"
#include "core/application/lifecycle.hpp"
#include "core/application/plugin_routing.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/services/child_process.hpp"
#include "core/services/dialogs.hpp"
#include "core/windows/window_create.hpp"
#include "core/windows/window_prepare.hpp"
#include "runtime/window_creation.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

namespace {

// The toolkit's event loop may only be made on the process's initial thread;
// recorded before main runs.
const std::thread::id initial_thread = std::this_thread::get_id();

// Lets a runtime failure leave through the same CoreError channel as scope, plugin and setup
// failures.
CoreError runtime_error(runtime::RuntimeError error) { return CoreError(CoreError::Runtime{std::move(error)}); }

}  // namespace

// Wraps the ready loop in a maker so that both overloads share one sequence. The lambda is mutable
// because it moves the loop out of its own capture, so it yields the loop once; a second call
// would hand back a null pointer.
std::expected<Application, CoreError> build_application(ApplicationBuilder builder,
                                                        config::GeneratedContext context,
                                                        std::unique_ptr<platform::toolkit::EventLoop> loop) {
    return build_application(std::move(builder), std::move(context),
                             [loop = std::move(loop)]() mutable
                             -> std::expected<std::unique_ptr<platform::toolkit::EventLoop>, std::string> {
                                 return std::move(loop);
                             });
}

std::expected<Application, CoreError> build_application(ApplicationBuilder builder,
                                                        config::GeneratedContext context, EventLoopMaker make_loop) {
    // What cannot be survived ends with one line; and the task runtime is
    // made now, while memory is there, never first under a page's load.
    base::install_terminate_handler();
    start_task_runtime();
    // The manager keeps the settings and identity; the shell scope is built
    // from the rest below.
    config::AllowedCommands allowed_commands = std::move(context.allowedCommands);
    // Both shell values must leave the context before new_core_manager takes it by move. The
    // pattern is copied and the commands are moved out, and the two come together again in
    // build_shell_access_scope.
    base::Regex shell_open_pattern = context.shellOpenPattern;
    // The builder is passed without a move because pending_windows, any_thread and setup are still
    // read from it further down.
    SharedCoreManager manager = new_core_manager(std::move(context), take_core_manager_parts(builder));
    const config::AppSettings& settings = *manager->settings();
    base::MemoryBudget& budget = base::client_budget();
    // These limits go in before any plugin or window is started here, so pages opened by this
    // sequence meet the configured values.
    budget.set_capacity(settings.limits.memoryBudgetBytes);
    budget.set_floor(settings.limits.budgetFloorBytes);
    budget.set_small_bytes(settings.limits.smallAnswerBytes);
    budget.set_wait_limit(std::chrono::milliseconds(settings.limits.budgetWaitMillis));
    set_page_share_bytes(settings.limits.pageShareBytes);
    (void)set_page_guarantee_bytes(settings.limits.pageGuaranteeBytes, settings.limits.maxWindows,
                                   settings.limits.clientGuaranteeBytes);
    services::set_dialog_message_bytes(settings.limits.dialogMessageBytes);
    const bool plain_http = settings.securityPolicy.plainHttpOrigin;

    // The requests exist before the event loop does.
    std::vector<runtime::WindowRequest> pending = std::move(builder.pending_windows);
    // Configured windows are appended after the builder's own, and the creation loop keeps that
    // order: two builder windows and one configured window are created as builder, builder,
    // configured. A bad entry returns here, before the toolkit loop has been made.
    for (const auto& window_config : settings.windowConfigs) {
        auto request = runtime::window_request_from_config(
            window_config, runtime::webview_attributes_from_config(window_config), window_config.label);
        if (!request) {
            return std::unexpected(runtime_error(request.error()));
        }
        request->plain_http_schemes = plain_http;
        pending.push_back(std::move(*request));
    }

    // The check comes before make_loop, so a caller on another thread stops here with a clear
    // message and no toolkit call made. A builder with any_thread set skips it.
    if (!builder.any_thread && std::this_thread::get_id() != initial_thread) {
        base::fatal("the event loop must be created on the main thread");
    }
    // The device-event filter needs no call here: this toolkit delivers raw
    // device input only to the focused window in any case.
    auto loop = make_loop();
    // The maker's text goes to the log alone; the caller receives a plain CreateWindow error
    // without it.
    if (!loop) {
        // The toolkit could not start (no display): there is nothing to show.
        base::log_error("zavik::startup", loop.error());
        return std::unexpected(runtime_error(runtime::RuntimeError(runtime::RuntimeError::CreateWindow{})));
    }
    runtime::Runtime runtime = runtime::create_runtime_shared_state(std::move(*loop));
    ApplicationHandle app = make_application_handle(runtime, manager);

    config::LaunchEnv env = config::launch_args();
    const config::AppPackageInfo& package = manager->package_info();
    // The file and asset scopes come from the same settings, package and environment and differ in
    // the allowlist part they read. Either failure returns before anything is put into the
    // manager's state.
    auto fs_scope = build_fs_access_scope(settings, package, env, settings.allowlist.fsScope);
    if (!fs_scope) {
        return std::unexpected(std::move(fs_scope.error()));
    }
    auto asset_scope = build_fs_access_scope(settings, package, env, settings.allowlist.assetScope);
    if (!asset_scope) {
        return std::unexpected(std::move(asset_scope.error()));
    }
    IpcScope ipc = ipc_scope_from_settings(settings);
    HttpAccessScope http_scope = http_scope_from_allowlist(settings.allowlist.httpScope);
    ShellAccessScope shell =
        build_shell_access_scope(settings, package, env, std::move(allowed_commands), std::move(shell_open_pattern));
    // ipc is copied here because it is registered again by itself just below, while the HTTP and
    // shell scopes are moved since nothing reads them later. This must precede window creation: a
    // window's event source looks AccessScopes up in this state by type.
    manager->state()->manage(AccessScopes{ipc, *fs_scope, *asset_scope, std::move(http_scope), std::move(shell)});
    // The IPC entry looks its scope up by its own type.
    manager->state()->manage(ipc);
    manager->state()->manage(env);

    if (const auto* fixed = settings.bundle.webviewRuntime.fixed_runtime_path()) {
        const auto& stored_env = manager->state()->state<config::LaunchEnv>();
        if (auto resources = app_resource_directory(package, stored_env)) {
            const auto folder = (*resources / *fixed).native();
            // The variable is set before the first window is created, and the final 1 replaces a
            // value inherited from the environment. For resources in /opt/app and a fixed path of
            // engine, it becomes /opt/app/engine. Without a resource directory it is left as it
            // was.
            if (::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder.c_str(), 1) != 0) {
                base::fatal("failed to set WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
            }
        }
    }

    if (auto plugins = initialize_plugins(*manager, clone_application_handle(app)); !plugins) {
        return std::unexpected(std::move(plugins.error()));
    }

    // Labels are copied out first because the next loop moves the requests away one by one.
    // Preparing "main" when "settings" is also pending thus passes both labels, though neither
    // window exists yet.
    std::vector<std::string> labels;
    for (const auto& request : pending) {
        labels.push_back(request.label);
    }
    for (auto& request : pending) {
        auto prepared = prepare_window_request(*manager, app, std::move(request), labels, make_held_ipc_handler);
        if (!prepared) {
            return std::unexpected(std::move(prepared.error()));
        }
        // Windows are created and attached one at a time, so a failure at the third returns with
        // the first two already attached. The handle from attach_window can be dropped because the
        // manager holds its own copy.
        auto created = runtime::create_window_on_loop_thread(runtime, std::move(*prepared));
        if (!created) {
            return std::unexpected(runtime_error(created.error()));
        }
        (void)attach_window(*manager, app, *created);
    }

    // The hook runs once the pending windows are attached, so it can find them through the handle.
    // Its error is boxed into a Setup error and stops the start-up.
    if (auto setup = builder.setup(app); !setup) {
        return std::unexpected(CoreError(CoreError::Setup{SetupError(base::BoxedError(setup.error()))}));
    }
    return Application{std::move(runtime), std::move(app)};
}

// kill_all_children is passed as a function for the lifecycle callback to use; no child is ended
// at this point.
void run_application(Application app, RunCallback run, runtime::ExitHook exit) {
    runtime::AppCallback callback = lifecycle_callback(app.handle, std::move(run), services::kill_all_children);
    runtime::run_event_loop(std::move(app.runtime), std::move(callback), std::move(exit));
}

void run_startup(ApplicationBuilder builder, config::GeneratedContext context,
                 std::unique_ptr<platform::toolkit::EventLoop> loop, RunCallback run, runtime::ExitHook exit) {
    run_startup(
        std::move(builder), std::move(context),
        [loop = std::move(loop)]() mutable
        -> std::expected<std::unique_ptr<platform::toolkit::EventLoop>, std::string> { return std::move(loop); },
        std::move(run), std::move(exit));
}

void run_startup(ApplicationBuilder builder, config::GeneratedContext context, EventLoopMaker make_loop,
                 RunCallback run, runtime::ExitHook exit) {
    // Taken out first, since the builder is moved into build_application on the next line.
    auto start_updater = std::move(builder.start_updater);
    auto app = build_application(std::move(builder), std::move(context), std::move(make_loop));
    // The code below dereferences app without another check, so it relies on fatal_startup not
    // returning.
    if (!app) {
        base::fatal_startup(app.error().debug());
    }
    // Started after a successful build and before run_application gives this thread to the loop.
    // An empty start_updater is skipped.
    if (start_updater) {
        start_updater(app->handle);
    }
    run_application(std::move(*app), std::move(run), std::move(exit));
}

}  // namespace zavik::core
