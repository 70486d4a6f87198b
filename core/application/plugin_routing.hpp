#pragma once
// Driving the plugins: "plugin:<name>|<command>" calls, page-load hooks,
// window-created notices, run-loop events and start-up initialisation.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/application/manager.hpp"
#include "core/application/plugin.hpp"
#include "runtime/window_event.hpp"

namespace zavik::core {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The plugin name of a "plugin:" command: every "plugin:" removed, then the
// text before the first "|".
std::string plugin_name_of(std::string_view command);

// Rewrites the call's command to the plugin's own and hands the call to the
// plugin; an unknown name answers "plugin {} not found".
void route_plugin_call(PluginStore& store, IpcCall call);
// The same under the store's lock.
void route_plugin_call_locked(CoreManager& manager, IpcCall call);

// The core's page-load hook first (outside the store's lock), then every
// plugin.
void run_page_load_hooks(CoreManager& manager, const WindowHandle& window, const PageLoadPayload& payload);

void notify_window_created(const WindowHandle& window, CoreManager& manager);

using RunEventCallback = std::function<void(const RunEvent& event)>;
// A destroyed window leaves the table before any plugin hears of it.
void run_plugin_hooks(const ApplicationHandle& app, const runtime::AppLifecycleEvent& event, CoreManager& manager,
                      const RunEventCallback& run);

// Every plugin with its configuration entry (null when none); the first
// failure ends the walk as CoreError::PluginInitialization.
std::expected<void, CoreError> initialize_plugins(CoreManager& manager, const ApplicationHandle& app);

}  // namespace zavik::core
