#pragma once
// The runtime's shared stores. Every LoopContext copy shares them; the
// WindowTable belongs to the loop thread alone and is never locked, only
// borrowed for one step at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/toolkit/toolkit.hpp"
#include "runtime/listener_id.hpp"
#include "runtime/shortcut_registry.hpp"
#include "runtime/window_event.hpp"

namespace zavik::runtime {

namespace toolkit = platform::toolkit;

using WindowId = std::uint64_t;

using WindowEventHandler = std::function<void(const WindowStateEvent&)>;
using MenuEventHandler = std::function<void(std::uint16_t item_id)>;

// Handlers by listener id behind one mutex; the lock is held while they run.
template <class Handler>
struct ListenerMap {
    std::mutex mutex;
    std::map<ListenerId, Handler> handlers;
};
using WindowListeners = ListenerMap<WindowEventHandler>;
using MenuListeners = ListenerMap<MenuEventHandler>;

// Calls every handler once with the event under the map's lock; answers
// whether the map held a handler.
bool call_window_listeners(WindowListeners& listeners, const WindowStateEvent& event);

// Browsing-context key -> browsing context.
struct WebContextStore {
    std::mutex mutex;
    std::map<std::optional<std::filesystem::path>, std::shared_ptr<toolkit::BrowsingContext>> contexts;
};

// A window with its webview. When the handle goes, the browsing context
// stored under the key leaves the store with it.
struct WebviewHandle {
    std::optional<std::filesystem::path> context_key;  // absent under automation
    std::shared_ptr<toolkit::Webview> webview;
    std::shared_ptr<WebContextStore> store;

    WebviewHandle(std::optional<std::filesystem::path> key, std::shared_ptr<toolkit::Webview> view,
                  std::shared_ptr<WebContextStore> contexts)
        : context_key(std::move(key)), webview(std::move(view)), store(std::move(contexts)) {}
    WebviewHandle(const WebviewHandle&) = delete;
    WebviewHandle& operator=(const WebviewHandle&) = delete;
    ~WebviewHandle();
};

struct PlainWindow {
    std::shared_ptr<toolkit::Window> window;
};
struct WebviewWindow {
    std::shared_ptr<WebviewHandle> handle;
};
// Absent (closed, waiting for its destruction), plain, or with a webview.
using RecordWindow = std::variant<std::monostate, PlainWindow, WebviewWindow>;

// The toolkit window of a record's window, or null when absent.
toolkit::Window* toolkit_window(const RecordWindow& window);

struct WindowRecord {
    std::string label;
    RecordWindow window;
    std::shared_ptr<WindowListeners> window_listeners = std::make_shared<WindowListeners>();
    std::shared_ptr<MenuListeners> menu_listeners = std::make_shared<MenuListeners>();
    // The items of the window's own menu by numeric id; absent without a menu.
    std::optional<std::map<std::uint16_t, std::shared_ptr<toolkit::MenuItem>>> menu_items;
};

// A single-thread cell over the records. A borrow that conflicts with one in
// progress is a broken invariant of the runtime: fatal.
class WindowTable {
public:
    using Map = std::map<WindowId, WindowRecord>;

    class Shared {
    public:
        explicit Shared(const WindowTable& table);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        const Map& operator*() const { return table_.records_; }
        const Map* operator->() const { return &table_.records_; }

    private:
        const WindowTable& table_;
    };
    class Exclusive {
    public:
        explicit Exclusive(WindowTable& table);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        Map& operator*() const { return table_.records_; }
        Map* operator->() const { return &table_.records_; }

    private:
        WindowTable& table_;
    };

    Shared borrow() const { return Shared(*this); }
    Exclusive borrow_mut() { return Exclusive(*this); }

private:
    Map records_;
    mutable int borrows_ = 0;  // > 0 shared, -1 exclusive
};

// Native window id -> window id; it never shrinks.
class WindowIdStore {
public:
    std::optional<WindowId> find(toolkit::NativeWindowId native) const;
    void record(toolkit::NativeWindowId native, WindowId id);
    std::optional<WindowId> any() const;

private:
    mutable std::mutex mutex_;
    std::map<toolkit::NativeWindowId, WindowId> ids_;
};

struct LoopContext {
    std::shared_ptr<toolkit::LoopProxy> proxy;
    std::thread::id main_thread;
    // Loop thread only; owned by the runtime's event loop.
    toolkit::WindowTarget* target = nullptr;
    std::shared_ptr<WindowIdStore> window_ids;
    std::shared_ptr<WindowTable> windows;
    std::shared_ptr<WebContextStore> web_contexts;
    std::shared_ptr<std::atomic<bool>> loop_started;
    std::shared_ptr<ShortcutRegistry> shortcuts;
    // Guards the target's hotkey manager (loop thread only in any case).
    std::shared_ptr<std::mutex> hotkey_mutex;

    bool on_loop_thread() const { return std::this_thread::get_id() == main_thread; }
};

// A LoopContext that does not keep the window table or the shortcut registry
// alive: for handlers that those stores' own entries hold (a webview's, a
// shortcut's), which would otherwise keep the store alive for ever.
class WeakLoopContext {
public:
    explicit WeakLoopContext(const LoopContext& context);
    // Absent once the table or the registry is gone.
    std::optional<LoopContext> lock() const;

private:
    LoopContext rest_;  // everything but the two stores
    std::weak_ptr<WindowTable> windows_;
    std::weak_ptr<ShortcutRegistry> shortcuts_;
};

}  // namespace zavik::runtime
