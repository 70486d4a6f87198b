#pragma once
// Plugins: named extensions of the core that hear of windows, page loads and
// run-loop events, add a script to every page, and serve "plugin:<name>|..."
// calls. This program registers none; the core still walks the store.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <expected>
#include "base/json.hpp"

namespace zavik::core {

// Defined by the application core; a plugin receives them by reference.
class ApplicationHandle;
class WindowHandle;
struct PageLoadPayload;
struct RunEvent;
struct IpcCall;

class Plugin {
public:
    virtual ~Plugin() = default;

    // The store key.
    virtual std::string name() const = 0;
    // Once at start, with the plugin's entry of the settings (null when none).
    // An error text ends the start-up as CoreError::PluginInitialization.
    virtual std::expected<void, std::string> initialize(const ApplicationHandle& app, const base::Json& config) = 0;
    // Injected into every page after the core's own scripts.
    virtual std::optional<std::string> initialization_script() const { return std::nullopt; }
    virtual void window_created(const WindowHandle& window) { (void)window; }
    virtual void page_loaded(const WindowHandle& window, const PageLoadPayload& payload) {
        (void)window;
        (void)payload;
    }
    virtual void run_event(const ApplicationHandle& app, const RunEvent& event) {
        (void)app;
        (void)event;
    }
    // The call's command is already the plugin's own; the plugin answers it
    // through the call's reply handle.
    virtual void call(IpcCall& call) = 0;
};

// Plugins by name, one per name. Iteration is in name order, which is not
// the order of registration.
class PluginStore {
public:
    using Map = std::map<std::string, std::unique_ptr<Plugin>, std::less<>>;

    // False, keeping the registered plugin, when the name is taken.
    bool register_plugin(std::unique_ptr<Plugin> plugin);
    Plugin* find(std::string_view name) const;

    bool empty() const { return plugins_.empty(); }
    std::size_t size() const { return plugins_.size(); }
    Map::const_iterator begin() const { return plugins_.begin(); }
    Map::const_iterator end() const { return plugins_.end(); }

private:
    Map plugins_;
};

// The CoreManager's store behind its own mutex. The lock is held while
// plugins run, and it is not re-entrant: a plugin operation must not route
// another plugin call.
class SharedPluginStore {
public:
    SharedPluginStore() = default;
    explicit SharedPluginStore(PluginStore store) : store_(std::move(store)) {}

    template <class F>
    decltype(auto) with_lock(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(store_);
    }

private:
    std::mutex mutex_;
    PluginStore store_;
};

}  // namespace zavik::core
