/*
 * Decides whether a window may close and whether the loop ends after the last one is gone. A close
 * request asks the listeners and the application, then either leaves the window alone or empties
 * its record; the record itself is erased when the window is reported destroyed. Callbacks and the
 * release of windows happen outside any borrow of the table.
 */
#include "runtime/close_exit.hpp"

#include <utility>

namespace zavik::runtime {

void handle_close_request(const AppCallback& callback, WindowId id, WindowTable& table) {
    auto [sender, receiver] = make_prevent_channel<bool>();
    std::string label;
    std::shared_ptr<WindowListeners> listeners;
    {
        auto records = table.borrow();
        auto it = records->find(id);
        if (it == records->end()) {
            return;
        }
        label = it->second.label;
        listeners = it->second.window_listeners;
    }
    // Held through the application callback and the removal, so the window's
    // listeners cannot change under the decision.
    std::lock_guard lock(listeners->mutex);
    for (auto& [listener, handler] : listeners->handlers) {
        handler(WindowStateEvent{WindowStateEvent::CloseRequested{sender}});
    }
    if (callback) {
        callback(AppLifecycleEvent{
            AppLifecycleEvent::WindowChanged{label, WindowStateEvent{WindowStateEvent::CloseRequested{sender}}}});
    }
    // No value, or a first value of false, closes the window. If one handler sends false and a
    // later one true, the true is never read and the window still closes.
    auto first = receiver.try_recv();
    if (first && *first) {
        return;
    }
    remove_closed_window(id, table);
}

void remove_closed_window(WindowId id, WindowTable& table) {
    RecordWindow closing;
    {
        auto records = table.borrow_mut();
        auto it = records->find(id);
        if (it == records->end()) {
            return;
        }
        // The record stays in the table with an empty window, so a second call finds nothing left
        // to release.
        closing = std::exchange(it->second.window, std::monostate{});
    }
    // Dropped after the borrow ends: the toolkit's teardown may call out.
    closing = std::monostate{};
}

void handle_window_destroyed(const AppCallback& callback, WindowId id, WindowTable& table,
                             toolkit::ControlFlow& flow) {
    std::optional<WindowRecord> removed;
    bool now_empty = false;
    {
        auto records = table.borrow_mut();
        auto it = records->find(id);
        if (it == records->end()) {
            return;
        }
        removed = std::move(it->second);
        records->erase(it);
        // Records emptied by remove_closed_window still count here, so the exit question waits
        // until the last window is reported destroyed.
        now_empty = records->empty();
    }
    removed.reset();
    if (!now_empty) {
        return;
    }
    auto [sender, receiver] = make_prevent_channel<ExitPrevent>();
    if (callback) {
        callback(AppLifecycleEvent{AppLifecycleEvent::LastWindowClosed{sender}});
    }
    // Any value keeps the loop running, whatever it holds; the flow is then left as the caller set
    // it.
    if (receiver.try_recv()) {
        return;
    }
    flow = {toolkit::ControlFlow::Kind::Exit, 0};
}

}  // namespace zavik::runtime
