/*
 * Turns toolkit events into application callbacks, listener calls and changes to the window table.
 * run_event_loop offers each event to the hooks first and passes what they leave to
 * handle_loop_event, which picks a handler by event type. The handlers share one LoopContext
 * through the IterationContext. Since a conflicting borrow of the window table is fatal, they copy
 * what they need in a short scope and call out only after the borrow has ended.
 */
#include "runtime/event_loop.hpp"

#include <cstdlib>
#include <utility>

#include "runtime/close_exit.hpp"
#include "runtime/global_shortcut.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/loop_message.hpp"

namespace zavik::runtime {

namespace {

// Any theme other than Dark counts as Light.
config::WindowTheme to_window_theme(toolkit::Theme theme) {
    return theme == toolkit::Theme::Dark ? config::WindowTheme::Dark : config::WindowTheme::Light;
}

// The borrow is a temporary that ends with the return statement, so the caller holds nothing
// afterwards.
std::size_t window_count(const WindowTable& table) { return table.borrow()->size(); }

// The label and listeners of a window, copied so that no borrow of the table
// is held while anybody is called.
struct WindowShare {
    std::string label;
    // Shared, so the listeners outlive their record if a callback removes it.
    std::shared_ptr<WindowListeners> listeners;
};

std::optional<WindowShare> share_window(const WindowTable& table, WindowId id) {
    auto records = table.borrow();
    auto it = records->find(id);
    if (it == records->end()) {
        return std::nullopt;
    }
    return WindowShare{it->second.label, it->second.window_listeners};
}

void report(const AppCallback& callback, AppLifecycleEvent::Value value) {
    if (callback) {
        callback(AppLifecycleEvent{std::move(value)});
    }
}

// Order matters: the event is converted while the record is still there, then the application
// hears of it, then the window's listeners, and only then does the runtime act on it. A Destroyed
// event is thus announced before handle_window_destroyed runs.
void handle_window_event(const toolkit::WindowEvent& event, toolkit::ControlFlow& flow, IterationContext& iteration) {
    auto& context = iteration.context;
    auto id = context.window_ids->find(event.window);
    if (!id) {
        return;  // a toolkit window that the runtime did not make
    }
    std::optional<WindowStateEvent> converted;
    std::optional<WindowShare> share;
    {
        auto records = context.windows->borrow();
        auto it = records->find(*id);
        if (it != records->end()) {
            converted = convert_window_event(it->second.window, event);
            if (converted) {
                share = WindowShare{it->second.label, it->second.window_listeners};
            }
        }
    }
    if (converted && share) {
        report(iteration.callback, AppLifecycleEvent::WindowChanged{share->label, *converted});
        call_window_listeners(*share->listeners, *converted);
    }
    switch (event.kind) {
    // The record is looked up again because the callbacks above ran without a borrow and may have
    // removed it. A plain window has no webview to pass the theme to.
    case toolkit::WindowEventKind::ThemeChanged: {
        auto records = context.windows->borrow();
        auto it = records->find(*id);
        if (it != records->end()) {
            if (const auto* web = std::get_if<WebviewWindow>(&it->second.window)) {
                web->handle->webview->set_preferred_theme(event.theme);
            }
        }
        break;
    }
    // convert_window_event yields nothing for this kind, so no WindowChanged precedes the close
    // handling.
    case toolkit::WindowEventKind::CloseRequested:
        handle_close_request(iteration.callback, *id, *context.windows);
        break;
    case toolkit::WindowEventKind::Destroyed:
        handle_window_destroyed(iteration.callback, *id, *context.windows, flow);
        break;
    default:
        break;
    }
}

std::size_t handle_posted(std::unique_ptr<toolkit::UserEvent> posted, toolkit::WindowTarget& target,
                          IterationContext& iteration) {
    auto& context = iteration.context;
    // Gives null for an empty pointer as well as for a foreign event type; either way the event is
    // dropped. The message stays owned by posted, which lives until this function returns.
    auto* message = dynamic_cast<LoopMessage*>(posted.get());
    if (!message) {
        return window_count(*context.windows);
    }
    if (auto* page = std::get_if<LoopMessage::ForPage>(&message->value)) {
        // Focus is reported from the page's message alone; the toolkit's own Focused event
        // converts to nothing, so listeners don't hear of one change twice.
        if (const auto* focus = std::get_if<PageMessage::FocusChanged>(&page->message.value)) {
            if (auto share = share_window(*context.windows, page->window_id)) {
                WindowStateEvent event{WindowStateEvent::Focus{focus->focused}};
                report(iteration.callback, AppLifecycleEvent::WindowChanged{share->label, event});
                call_window_listeners(*share->listeners, event);
            }
            // The message is used up even when its window is gone. Other page messages fall
            // through to dispatch_loop_message.
            return window_count(*context.windows);
        }
    }
    if (auto* for_window = std::get_if<LoopMessage::ForWindow>(&message->value)) {
        if (std::holds_alternative<WindowMessage::Close>(for_window->message.value)) {
            remove_closed_window(for_window->window_id, *context.windows);
            return window_count(*context.windows);
        }
    }
    if (auto* payload = std::get_if<LoopMessage::AppPayload>(&message->value)) {
        report(iteration.callback, AppLifecycleEvent::AppPayload{std::move(payload->payload)});
        return window_count(*context.windows);
    }
    // This call gets the context but not the application callback, so a message that must be
    // reported to the application has to be handled above it.
    return dispatch_loop_message(target, std::move(*message), context);
}

// Only events from a window's menu bar are handled here; the others are ignored.
void handle_menu_event(const toolkit::MenuEvent& event, IterationContext& iteration) {
    if (!event.from_menu_bar || !event.window) {
        return;
    }
    auto& context = iteration.context;
    auto id = context.window_ids->find(*event.window);
    if (!id) {
        // An unknown native id falls back to the first entry of the id store. That store never
        // shrinks, so the id may name a window already gone, which the lookup below catches.
        id = context.window_ids->any();
    }
    if (!id) {
        return;
    }
    std::shared_ptr<MenuListeners> listeners;
    {
        auto records = context.windows->borrow();
        auto it = records->find(*id);
        if (it == records->end()) {
            return;
        }
        listeners = it->second.menu_listeners;
    }
    // The table is no longer borrowed, but the listener lock is held throughout, so a handler must
    // not lock this same map again. Handlers get every item id and have to pick out their own.
    std::lock_guard lock(listeners->mutex);
    for (auto& [listener, handler] : listeners->handlers) {
        handler(event.item_id);
    }
}

}  // namespace

namespace {

void destroy_open_windows(Runtime& runtime) {
    // A move leaves the loop pointer null, and a default-made Runtime has neither pointer.
    if (!runtime.loop || !runtime.context.windows) {
        return;  // moved from: another runtime owns the stores
    }
    WindowTable::Map records;
    {
        auto table = runtime.context.windows->borrow_mut();
        // The swap leaves an empty table behind, so code run by the dying records can borrow it
        // and finds no windows.
        records.swap(*table);
    }
    // Dropped with no borrow held: a record's handlers may release anything.
}

}  // namespace

// The windows held so far go first, while their own loop still exists. Without the self-assignment
// check, that step would close the windows that are meant to be kept.
Runtime& Runtime::operator=(Runtime&& other) noexcept {
    if (this != &other) {
        destroy_open_windows(*this);
        context = std::move(other.context);
        clipboard = std::move(other.clipboard);
        loop = std::move(other.loop);
        hooks = std::move(other.hooks);
        start_callbacks = std::move(other.start_callbacks);
    }
    return *this;
}

// Members die in reverse order of declaration, the loop before the context, so leaving the windows
// to the context's destructor would be too late.
Runtime::~Runtime() { destroy_open_windows(*this); }

// The loop must not be null. The raw target pointer stays good after the final move, since moving
// the unique_ptr hands over ownership and leaves the loop object where it is.
Runtime create_runtime_shared_state(std::unique_ptr<toolkit::EventLoop> loop) {
    Runtime runtime;
    runtime.context.proxy = loop->proxy();
    runtime.context.main_thread = std::this_thread::get_id();
    runtime.context.target = &loop->target();
    runtime.context.window_ids = std::make_shared<WindowIdStore>();
    runtime.context.windows = std::make_shared<WindowTable>();
    runtime.context.web_contexts = std::make_shared<WebContextStore>();
    runtime.context.loop_started = std::make_shared<std::atomic<bool>>(false);
    runtime.context.shortcuts = std::make_shared<ShortcutRegistry>();
    runtime.context.hotkey_mutex = std::make_shared<std::mutex>();
    // Made only after the context's stores are filled in, because it is built from that context.
    runtime.clipboard = std::make_shared<ClipboardCell>(runtime.context);
    runtime.loop = std::move(loop);
    return runtime;
}

// Only Resized needs a live window. For an absent one it yields nothing, while the other kinds
// still convert from the event alone, so a window closed earlier can still announce Destroyed.
std::optional<WindowStateEvent> convert_window_event(const RecordWindow& window, const toolkit::WindowEvent& event) {
    using Kind = toolkit::WindowEventKind;
    switch (event.kind) {
    case Kind::Resized: {
        // The size the window has now, not the one the event carried.
        PhysicalSize size;
        if (const auto* plain = std::get_if<PlainWindow>(&window)) {
            auto inner = plain->window->inner_size();
            size = {inner.width, inner.height};
        } else if (const auto* web = std::get_if<WebviewWindow>(&window)) {
            // For a webview window, the size reported is the webview's.
            auto inner = web->handle->webview->inner_size();
            size = {inner.width, inner.height};
        } else {
            return std::nullopt;
        }
        return WindowStateEvent{WindowStateEvent::Resize{size}};
    }
    case Kind::Moved:
        return WindowStateEvent{WindowStateEvent::Move{{event.position.x, event.position.y}}};
    case Kind::Destroyed:
        return WindowStateEvent{WindowStateEvent::Destroyed{}};
    case Kind::ScaleFactorChanged:
        // Unlike Resized, this passes on the size carried by the event.
        return WindowStateEvent{
            WindowStateEvent::ScaleChange{event.scale_factor, {event.size.width, event.size.height}}};
    case Kind::ThemeChanged:
        return WindowStateEvent{WindowStateEvent::ThemeChanged{to_window_theme(event.theme)}};
    case Kind::CloseRequested:
    case Kind::Focused:
        return std::nullopt;
    }
    return std::nullopt;
}

std::size_t handle_loop_event(toolkit::Event& event, toolkit::WindowTarget& target, toolkit::ControlFlow& flow,
                              IterationContext& iteration) {
    // Every event starts from Wait unless an exit with code 0 is already set: {Exit, 0} is kept,
    // while {Exit, 3} becomes {Wait, 0}. The reset comes before the handlers so that they can
    // still change the flow.
    if (flow.kind != toolkit::ControlFlow::Kind::Exit || flow.exit_code != 0) {
        flow = {toolkit::ControlFlow::Kind::Wait, 0};
    }
    auto& context = iteration.context;
    if (auto* start = std::get_if<toolkit::NewEvents>(&event)) {
        if (start->cause == toolkit::StartCause::Init) {
            // Set before the start callbacks run, so they already see the loop as started.
            context.loop_started->store(true);
            // The exchange leaves an empty list, so each callback runs at most once, and all of
            // them before LoopStarted is reported.
            auto callbacks = std::exchange(iteration.start_callbacks, {});
            for (auto& callback : callbacks) {
                callback(target);
            }
            report(iteration.callback, AppLifecycleEvent::LoopStarted{});
        } else if (start->cause == toolkit::StartCause::Poll) {
            report(iteration.callback, AppLifecycleEvent::LoopResumed{});
        }
    } else if (auto* window_event = std::get_if<toolkit::WindowEvent>(&event)) {
        handle_window_event(*window_event, flow, iteration);
    } else if (auto* posted = std::get_if<toolkit::UserEventPosted>(&event)) {
        // Returns directly, because the count may come from dispatch_loop_message.
        return handle_posted(std::move(posted->event), target, iteration);
    } else if (auto* menu = std::get_if<toolkit::MenuEvent>(&event)) {
        handle_menu_event(*menu, iteration);
    } else if (auto* hotkey = std::get_if<toolkit::HotkeyEvent>(&event)) {
        run_shortcut_handlers(*context.shortcuts, hotkey->id);
    } else if (std::holds_alternative<toolkit::EventsDrained>(event)) {
        report(iteration.callback, AppLifecycleEvent::EventsDrained{});
    } else if (std::holds_alternative<toolkit::LoopDestroyed>(event)) {
        report(iteration.callback, AppLifecycleEvent::LoopEnded{});
    }
    return window_count(*context.windows);
}

void run_event_loop(Runtime runtime, AppCallback callback, ExitHook exit) {
    // The context is copied, not moved: the Runtime keeps its share of the table, which its
    // destructor needs to destroy open windows.
    IterationContext iteration{std::move(callback), runtime.context, std::move(runtime.start_callbacks)};
    auto hooks = std::move(runtime.hooks);
    auto proxy = runtime.context.proxy;
    auto status = runtime.loop->run([&](toolkit::Event& event, toolkit::WindowTarget& target,
                                        toolkit::ControlFlow& flow) {
        // The first hook to return true ends the handling of the event: later hooks and
        // handle_loop_event don't see it, and the flow stays as the hook left it.
        for (auto& hook : hooks) {
            if (hook(event, target, *proxy, flow, iteration.context.web_contexts)) {
                return;
            }
        }
        handle_loop_event(event, target, flow, iteration);
    });
    // After a hook that returns, the Runtime is destroyed as usual. std::exit does not unwind the
    // stack, so on that path its destructor does not run.
    if (exit) {
        exit(status);
        return;
    }
    std::exit(status);
}

}  // namespace zavik::runtime
