#include "runtime/loop_context.hpp"

#include "base/fatal.hpp"

namespace zavik::runtime {

bool call_window_listeners(WindowListeners& listeners, const WindowStateEvent& event) {
    std::lock_guard lock(listeners.mutex);
    for (auto& [id, handler] : listeners.handlers) {
        handler(event);
    }
    return !listeners.handlers.empty();
}

WebviewHandle::~WebviewHandle() {
    if (!context_key || !store) {
        return;
    }
    // The key is this window's alone: its entry goes now, whatever else
    // still shares the webview (a closure running with it). The webview
    // holds its context itself for as long as it lives; an entry left here
    // would keep the context, and its network process, for the process's
    // life.
    std::shared_ptr<toolkit::BrowsingContext> removed;
    {
        std::lock_guard lock(store->mutex);
        auto it = store->contexts.find(context_key);
        if (it != store->contexts.end()) {
            removed = std::move(it->second);
            store->contexts.erase(it);
        }
    }
    // The webview goes before the context it was built on.
    webview.reset();
}

toolkit::Window* toolkit_window(const RecordWindow& window) {
    if (const auto* plain = std::get_if<PlainWindow>(&window)) {
        return plain->window.get();
    }
    if (const auto* web = std::get_if<WebviewWindow>(&window)) {
        return &web->handle->webview->window();
    }
    return nullptr;
}

WindowTable::Shared::Shared(const WindowTable& table) : table_(table) {
    if (table_.borrows_ < 0) {
        base::fatal("already mutably borrowed: WindowTable");
    }
    ++table_.borrows_;
}
WindowTable::Shared::~Shared() { --table_.borrows_; }

WindowTable::Exclusive::Exclusive(WindowTable& table) : table_(table) {
    if (table_.borrows_ != 0) {
        base::fatal("already borrowed: WindowTable");
    }
    table_.borrows_ = -1;
}
WindowTable::Exclusive::~Exclusive() { table_.borrows_ = 0; }

std::optional<WindowId> WindowIdStore::find(toolkit::NativeWindowId native) const {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(native);
    if (it == ids_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void WindowIdStore::record(toolkit::NativeWindowId native, WindowId id) {
    std::lock_guard lock(mutex_);
    ids_[native] = id;
}

WeakLoopContext::WeakLoopContext(const LoopContext& context)
    : rest_(context), windows_(context.windows), shortcuts_(context.shortcuts) {
    rest_.windows.reset();
    rest_.shortcuts.reset();
}

std::optional<LoopContext> WeakLoopContext::lock() const {
    auto windows = windows_.lock();
    auto shortcuts = shortcuts_.lock();
    if (!windows || !shortcuts) {
        return std::nullopt;
    }
    LoopContext context = rest_;
    context.windows = std::move(windows);
    context.shortcuts = std::move(shortcuts);
    return context;
}

std::optional<WindowId> WindowIdStore::any() const {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) {
        return std::nullopt;
    }
    return ids_.begin()->second;
}

}  // namespace zavik::runtime
