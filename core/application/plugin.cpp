/*
 * Registers plugins under their own names and looks them up.
 */
#include "core/application/plugin.hpp"

namespace zavik::core {

bool PluginStore::register_plugin(std::unique_ptr<Plugin> plugin) {
    if (!plugin) return false;
    // Read before the plugin is moved; a duplicate is refused and destroyed on return.
    std::string name = plugin->name();
    return plugins_.try_emplace(std::move(name), std::move(plugin)).second;
}

Plugin* PluginStore::find(std::string_view name) const {
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : it->second.get();
}

}  // namespace zavik::core
