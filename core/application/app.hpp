#pragma once
// core/application: the builder, the core manager, managed state, plugins, lifecycle, the task runtime.
// Uses errors, events, pages.
//
// The application builder, which makes the per-run invoke key, and the
// built application that the run loop drives.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/generated_context.hpp"
#include "core/errors/core_error.hpp"
#include "core/application/manager.hpp"
#include "core/application/plugin.hpp"
#include "core/pages/reply.hpp"
#include "core/application/state.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

// Runs once while the application is built.
using SetupHook = std::function<std::expected<void, std::string>(const ApplicationHandle& app)>;
// The application's own view of every run-loop event.
using RunCallback = std::function<void(const ApplicationHandle& app, const RunEvent& event)>;

struct ApplicationBuilder {
    // The first script of every window; defines __ZAVIK_POST_MESSAGE__.
    std::string invoke_initialization_script;
    std::string invoke_key;
    std::vector<runtime::WindowRequest> pending_windows;
    std::vector<GlobalMenuEventHandler> menu_event_handlers;
    std::vector<GlobalWindowEventHandler> window_event_handlers;
    std::optional<runtime::Menu> menu;
    std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
    InvokeHandler invoke_handler = default_invoke_handler;
    // Null: respond_in_window through the event loop.
    std::shared_ptr<const ReplyResponder> responder;
    SetupHook setup = [](const ApplicationHandle&) -> std::expected<void, std::string> { return {}; };
    PageLoadHook on_page_load = default_page_load_hook;
    // Runs once after the windows exist, before the run loop: the
    // self-updater's start. Empty: no updater.
    std::function<void(const ApplicationHandle& app)> start_updater;
    PluginStore plugins;
    UriSchemeMap uri_scheme_protocols;
    // False: the event loop may only be created on the main thread.
    bool any_thread = false;
    bool device_event_filter = true;
    bool enable_macos_default_menu = true;

    ApplicationBuilder() = default;
    ApplicationBuilder(ApplicationBuilder&&) = default;
    ApplicationBuilder& operator=(ApplicationBuilder&&) = default;
};

// Makes the invoke key (fatal "failed to generate invoke key" without OS
// randomness) and the invoke initialization script; every other part at
// its default.
ApplicationBuilder new_application_builder();

// The builder's parts as new_core_manager takes them; the builder keeps its
// window requests, setup hook and options.
CoreManagerParts take_core_manager_parts(ApplicationBuilder& builder);

// The running application: the runtime (until the run loop takes it) and
// the handle every part shares.
struct Application {
    runtime::Runtime runtime;
    ApplicationHandle handle;
};

// The handle of the application over the runtime's shared stores; also gives
// the manager's default responder its loop.
ApplicationHandle make_application_handle(const runtime::Runtime& runtime, SharedCoreManager manager);

}  // namespace zavik::core
