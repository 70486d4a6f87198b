/*
 * Carries page calls and application events to the registered plugins. A call is split into plugin
 * name and command, then handed to the plugin found under that name or rejected; page loads, new
 * windows and run-loop events go to each plugin in name order. Plugins run with the store's mutex
 * held, while the application's own hooks run outside it.
 */
#include "core/application/plugin_routing.hpp"

#include <fmt/format.h>

namespace zavik::core {

namespace {

// Cuts the prefix wherever it occurs, not only at the start.
std::string without_prefixes(std::string_view command) {
    std::string text(command);
    for (auto at = text.find(kPluginPrefix); at != std::string::npos; at = text.find(kPluginPrefix, at)) {
        text.erase(at, kPluginPrefix.size());
    }
    return text;
}

}  // namespace

std::string plugin_name_of(std::string_view command) {
    std::string rest = without_prefixes(command);
    // Without a bar, find gives npos and substr returns the whole text.
    return rest.substr(0, rest.find('|'));
}

// The caller must hold the store's lock, since the plugin pointer is used after the lookup.
void route_plugin_call(PluginStore& store, IpcCall call) {
    std::string rest = without_prefixes(call.command);
    auto bar = rest.find('|');
    std::string name = rest.substr(0, bar);
    Plugin* plugin = store.find(name);
    if (!plugin) {
        reject_call(std::move(call.reply), fmt::format("plugin {} not found", name));
        return;
    }
    // Only the piece between the first and the second "|" is the plugin's command.
    std::string command;
    // With the prefix gone, "a|b|c" gives name "a" and command "b"; "a" alone leaves the command
    // empty.
    if (bar != std::string::npos) {
        std::string_view after = std::string_view(rest).substr(bar + 1);
        command = std::string(after.substr(0, after.find('|')));
    }
    call.command = std::move(command);
    plugin->call(call);
}

void route_plugin_call_locked(CoreManager& manager, IpcCall call) {
    manager.plugins().with_lock([&](PluginStore& store) { route_plugin_call(store, std::move(call)); });
}

void run_page_load_hooks(CoreManager& manager, const WindowHandle& window, const PageLoadPayload& payload) {
    // Called before the lock is taken, so the hook may itself reach the plugin store.
    if (const auto& hook = manager.on_page_load()) hook(clone_window_handle(window), payload);
    manager.plugins().with_lock([&](PluginStore& store) {
        for (const auto& [name, plugin] : store) plugin->page_loaded(clone_window_handle(window), payload);
    });
}

void notify_window_created(const WindowHandle& window, CoreManager& manager) {
    manager.plugins().with_lock([&](PluginStore& store) {
        for (const auto& [name, plugin] : store) plugin->window_created(clone_window_handle(window));
    });
}

void run_plugin_hooks(const ApplicationHandle& app, const runtime::AppLifecycleEvent& event, CoreManager& manager,
                      const RunEventCallback& run) {
    // A destroyed window leaves the table first, so plugins and the callback no longer find it by
    // its label.
    if (const auto* changed = event.get_if<runtime::AppLifecycleEvent::WindowChanged>()) {
        if (changed->event.is<runtime::WindowStateEvent::Destroyed>()) manager.remove_window(changed->label);
    }
    RunEvent converted = run_event_from_lifecycle(event);
    manager.plugins().with_lock([&](PluginStore& store) {
        for (const auto& [name, plugin] : store) plugin->run_event(app, converted);
    });
    if (run) run(converted);
}

std::expected<void, CoreError> initialize_plugins(CoreManager& manager, const ApplicationHandle& app) {
    const auto& configs = manager.settings()->plugins;
    return manager.plugins().with_lock([&](PluginStore& store) -> std::expected<void, CoreError> {
        for (const auto& [name, plugin] : store) {
            auto entry = configs.find(name);
            const base::Json config = entry == configs.end() ? base::Json() : entry->second;
            auto done = plugin->initialize(app, config);
            // The first failure ends the walk: plugins later in name order stay uninitialized, and
            // earlier ones are not undone.
            if (!done) {
                return std::unexpected(CoreError(CoreError::PluginInitialization{name, std::move(done.error())}));
            }
        }
        return {};
    });
}

}  // namespace zavik::core
