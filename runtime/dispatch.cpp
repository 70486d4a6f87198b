/*
 * Carries loop messages to the loop thread and executes them there. A message delivered on that
 * thread runs at once, and one from elsewhere is queued through the proxy; dispatching then picks
 * a handler by the message's type. Handlers for windows and pages copy what they need under a
 * short borrow of the window table and work after it ends, so code they call can borrow the table
 * again, while menu item changes stay under an exclusive borrow. Questions are answered through a
 * reply sender inside the message, so dropping the message closes the channel and wakes the asker.
 */
#include "runtime/dispatch.hpp"

#include <memory>
#include <utility>

#include "base/fatal.hpp"
#include "base/stage_probe.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/global_shortcut.hpp"
#include "runtime/window_creation.hpp"

namespace zavik::runtime {

namespace {

std::size_t window_count(const WindowTable& table) { return table.borrow()->size(); }

PhysicalSize physical(toolkit::PixelSize size) { return {size.width, size.height}; }
PhysicalPosition physical(toolkit::PixelPosition position) { return {position.x, position.y}; }

// The same variant with the same numbers; the toolkit converts logical ones.
toolkit::SizeValue to_toolkit(const Size& size) {
    // No scaling happens here: a logical 800 by 600 stays 800 by 600 even on a display with a
    // scale factor of 2.
    if (const auto* p = std::get_if<PhysicalSize>(&size)) {
        return toolkit::PixelSize{p->width, p->height};
    }
    const auto& l = std::get<LogicalSize>(size);
    return toolkit::LogicalSize{l.width, l.height};
}
std::optional<toolkit::SizeValue> to_toolkit(const std::optional<Size>& size) {
    // Absent stays absent, so the setters for the minimum and maximum size can tell it from a real
    // size.
    if (!size) {
        return std::nullopt;
    }
    return to_toolkit(*size);
}
toolkit::PositionValue to_toolkit(const Position& position) {
    if (const auto* p = std::get_if<PhysicalPosition>(&position)) {
        return toolkit::PixelPosition{p->x, p->y};
    }
    const auto& l = std::get<LogicalPosition>(position);
    return toolkit::LogicalPosition{l.x, l.y};
}

// The copies the ForWindow frame works with; the table is not borrowed meanwhile.
struct FrameCopies {
    RecordWindow window;
    // Shared with the record, not duplicated: a handler added through this copy is one that
    // handle_close_request will run.
    std::shared_ptr<WindowListeners> window_listeners;
    std::shared_ptr<MenuListeners> menu_listeners;
};

// Joins several lambdas into one callable for std::visit, which picks the lambda by the type of
// the alternative. None of the lambdas used here is generic, so an alternative that no lambda
// accepts stops the build.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Owns the message, so the lambdas can move handlers, icons and answers out of it. A reply sender
// that no lambda uses is destroyed with the message, which closes its channel.
void run_window_message(WindowMessage message, FrameCopies& copies, toolkit::WindowTarget& target) {
    // Used below without a null check, because dispatch_for_window has already dropped messages
    // for records whose window is empty.
    auto* window = toolkit_window(copies.window);
    // Null for a plain window; the lambdas that need a page test it first.
    const auto* web = std::get_if<WebviewWindow>(&copies.window);
    using M = WindowMessage;
    // A page's sizes and positions reach the toolkit held to the display.
    auto held_size = [&](const toolkit::SizeValue& size) {
        // The monitors and the scale factor are read again on each call, so the bound follows the
        // displays as they are now, not as they were when the window was made.
        return toolkit::bounded_size(size, toolkit::display_area(target.available_monitors()), window->scale_factor());
    };
    auto held_position = [&](const toolkit::PositionValue& position) {
        return toolkit::bounded_position(position, toolkit::display_area(target.available_monitors()),
                                         window->scale_factor());
    };
    std::visit(
        Overload{
            [&](M::RunWithWebview& m) {
                // For a plain window the closure is dropped without being called.
                if (web) {
                    m.run(web->handle->webview);
                }
            },
            [&](M::AddWindowListener& m) {
                // handle_close_request walks the handlers under this same mutex, so an insertion
                // from here cannot change the map during that walk.
                std::lock_guard lock(copies.window_listeners->mutex);
                // Adding under an id that is already present replaces the earlier handler.
                copies.window_listeners->handlers.insert_or_assign(m.id, std::move(m.handler));
            },
            [&](M::AddMenuListener& m) {
                std::lock_guard lock(copies.menu_listeners->mutex);
                copies.menu_listeners->handlers.insert_or_assign(m.id, std::move(m.handler));
            },
            [&](M::PageUrl& m) {
                if (!web) {
                    return;  // a plain window has no page: the asker sees the channel close
                }
                // A URL that does not parse sends nothing; the channel closes, and a caller in
                // deliver_and_wait gets FailedToReceiveMessage.
                if (auto url = base::Url::parse(web->handle->webview->url())) {
                    m.reply.send(std::move(*url));
                }
            },
            [&](M::ScaleFactor& m) { m.reply.send(window->scale_factor()); },
            [&](M::InnerPosition& m) {
                if (auto position = window->inner_position()) {
                    m.reply.send(physical(*position));
                } else {
                    // Here the failure is sent as an answer, so the asker receives this error and
                    // not the one for a closed channel.
                    m.reply.send(std::unexpected(RuntimeError(RuntimeError::FailedToSendMessage{})));
                }
            },
            [&](M::OuterPosition& m) { m.reply.send(physical(window->outer_position())); },
            [&](M::InnerSize& m) {
                // A webview window reports the size of its webview, and a plain window its own
                // inner size.
                m.reply.send(physical(web ? web->handle->webview->inner_size() : window->inner_size()));
            },
            [&](M::OuterSize& m) { m.reply.send(physical(window->outer_size())); },
            [&](M::IsFullscreen& m) { m.reply.send(window->is_fullscreen()); },
            [&](M::IsMinimized& m) { m.reply.send(window->is_minimized()); },
            [&](M::IsMaximized& m) { m.reply.send(window->is_maximized()); },
            [&](M::IsFocused& m) { m.reply.send(window->is_focused()); },
            [&](M::IsDecorated& m) { m.reply.send(window->is_decorated()); },
            [&](M::IsResizable& m) { m.reply.send(window->is_resizable()); },
            [&](M::IsMaximizable& m) { m.reply.send(window->is_maximizable()); },
            [&](M::IsMinimizable& m) { m.reply.send(window->is_minimizable()); },
            [&](M::IsClosable& m) { m.reply.send(window->is_closable()); },
            [&](M::IsVisible& m) { m.reply.send(window->is_visible()); },
            [&](M::WindowTitle& m) { m.reply.send(window->title()); },
            [&](M::IsMenuBarShown& m) { m.reply.send(window->is_menu_bar_shown()); },
            [&](M::CurrentMonitor& m) { m.reply.send(window->current_monitor()); },
            [&](M::PrimaryMonitor& m) { m.reply.send(target.primary_monitor()); },
            [&](M::AvailableMonitors& m) { m.reply.send(target.available_monitors()); },
            [&](M::NativeWindowHandle& m) { m.reply.send(window->native_handle()); },
            [&](M::CurrentTheme& m) {
                // Any theme other than Dark is reported as Light.
                m.reply.send(window->theme() == toolkit::Theme::Dark ? config::WindowTheme::Dark
                                                                     : config::WindowTheme::Light);
            },
            [&](M::Center&) {
                // From the size the window has now, maximised or not.
                auto size = window->inner_size();
                centre_on_monitor(*window, size.width, size.height);
            },
            [&](M::RequestUserAttention& m) {
                // A window that already has the focus ignores the request.
                if (!window->is_focused()) {
                    window->request_user_attention(m.type);
                }
            },
            [&](M::SetResizable& m) { window->set_resizable(m.on); },
            [&](M::SetMaximizable& m) { window->set_maximizable(m.on); },
            [&](M::SetMinimizable& m) { window->set_minimizable(m.on); },
            [&](M::SetClosable& m) { window->set_closable(m.on); },
            [&](M::SetTitle& m) { window->set_title(std::string(toolkit::bounded_text(m.title))); },
            [&](M::Maximize&) { window->set_maximized(true); },
            [&](M::Unmaximize&) { window->set_maximized(false); },
            [&](M::Minimize&) { window->set_minimized(true); },
            [&](M::Unminimize&) { window->set_minimized(false); },
            [&](M::ShowMenuBar&) { window->show_menu_bar(); },
            [&](M::HideMenuBar&) { window->hide_menu_bar(); },
            [&](M::Show&) { window->set_visible(true); },
            [&](M::Hide&) { window->set_visible(false); },
            [&](M::Close&) { base::fatal("cannot handle `WindowMessage::Close` on the main thread"); },
            [&](M::SetDecorations& m) { window->set_decorations(m.on); },
            [&](M::SetAlwaysOnTop& m) { window->set_always_on_top(m.on); },
            [&](M::SetContentProtected& m) { window->set_content_protected(m.on); },
            [&](M::SetSize& m) { window->set_inner_size(held_size(to_toolkit(m.size))); },
            [&](M::SetMinSize& m) {
                auto size = to_toolkit(m.size);
                // Only a given size is held to the display; an absent one is passed on as absent.
                window->set_min_inner_size(size ? std::optional(held_size(*size)) : std::nullopt);
            },
            [&](M::SetMaxSize& m) {
                auto size = to_toolkit(m.size);
                window->set_max_inner_size(size ? std::optional(held_size(*size)) : std::nullopt);
            },
            [&](M::SetPosition& m) { window->set_outer_position(held_position(to_toolkit(m.position))); },
            [&](M::SetFullscreen& m) { window->set_fullscreen(m.on); },
            [&](M::SetFocus&) { window->focus(); },
            [&](M::SetIcon& m) { window->set_icon(std::move(m.icon)); },
            [&](M::SetSkipTaskbar& m) { window->set_skip_taskbar(m.on); },
            // The system's refusals of these are discarded: nothing to report to.
            [&](M::SetCursorGrab& m) { (void)window->set_cursor_grab(m.on); },
            [&](M::SetCursorVisible& m) { window->set_cursor_visible(m.on); },
            [&](M::SetCursorIcon& m) { window->set_cursor_icon(m.shape); },
            [&](M::SetCursorPosition& m) { (void)window->set_cursor_position(held_position(to_toolkit(m.position))); },
            [&](M::SetIgnoreCursorEvents& m) { (void)window->set_ignore_cursor_events(m.on); },
            [&](M::StartDragging&) { (void)window->drag_window(); },
            [&](M::ChangeMenuItem&) {},  // handled before the lookup
            [&](M::RequestRepaint&) { window->request_redraw(); },
        },
        message.value);
}

// Under the exclusive borrow; only menu operations run meanwhile.
void change_menu_item(const LoopMessage::ForWindow& message, WindowMessage::ChangeMenuItem& change,
                      const LoopContext& context) {
    // This borrow lasts to the end of the function because the item is changed in place inside the
    // record, unlike the window messages that work on copies.
    auto records = context.windows->borrow_mut();
    auto it = records->find(message.window_id);
    // A missing window or one without a menu is ignored quietly, but an unknown item in an
    // existing menu is fatal below. The window itself is not tested, so a record that has been
    // emptied for closing still accepts menu changes.
    if (it == records->end() || !it->second.menu_items) {
        return;
    }
    auto item = it->second.menu_items->find(change.item_id);
    if (item == it->second.menu_items->end()) {
        base::fatal("menu item not found");
    }
    std::visit(Overload{
                   [&](const MenuItemChange::Enabled& c) { item->second->set_enabled(c.enabled); },
                   [&](const MenuItemChange::Title& c) { item->second->set_title(c.title); },
                   [&](const MenuItemChange::Checked& c) { item->second->set_checked(c.checked); },
               },
               change.change.value);
}

void dispatch_for_window(LoopMessage::ForWindow message, toolkit::WindowTarget& target, const LoopContext& context) {
    // Taken out before the shared borrow below, because the menu items are not among the frame's
    // copies and changing them needs the exclusive borrow.
    if (auto* change = std::get_if<WindowMessage::ChangeMenuItem>(&message.message.value)) {
        change_menu_item(message, *change, context);
        return;
    }
    FrameCopies copies;
    {
        auto records = context.windows->borrow();
        auto it = records->find(message.window_id);
        // A window closed by remove_closed_window but not yet reported destroyed keeps its record
        // with an empty window; messages for it are treated like those for an unknown id.
        if (it == records->end() || std::holds_alternative<std::monostate>(it->second.window)) {
            return;  // dropped: its closure, handler or reply sender goes uncalled
        }
        // The copies are made inside this block so that the borrow has ended before
        // run_window_message calls closures, which may themselves need the table.
        copies = {it->second.window, it->second.window_listeners, it->second.menu_listeners};
    }
    run_window_message(std::move(message.message), copies, target);
}

void dispatch_for_page(LoopMessage::ForPage message, const LoopContext& context) {
    std::shared_ptr<WebviewHandle> handle;
    {
        auto records = context.windows->borrow();
        auto it = records->find(message.window_id);
        if (it == records->end()) {
            return;
        }
        if (const auto* web = std::get_if<WebviewWindow>(&it->second.window)) {
            // Sharing the handle keeps the webview alive during the script or print call, even if
            // a handler running meanwhile removes the record.
            handle = web->handle;
        }
    }
    // Reached for a plain window and for one already emptied; the message is dropped, along with
    // any completion callback in it.
    if (!handle) {
        return;
    }
    // The evaluation happens without a borrow, so a page handler that answers
    // at once cannot meet the table borrowed.
    if (auto* run = std::get_if<PageMessage::RunScript>(&message.message.value)) {
        base::mark_call_stage(base::CallStage::reply_evaluating);
        // The callback is optional: when it is empty, the overload without a result is used.
        if (run->done) {
            handle->webview->evaluate_script(run->script, std::move(run->done));
        } else {
            handle->webview->evaluate_script(run->script);
        }
    } else if (std::holds_alternative<PageMessage::PrintPage>(message.message.value)) {
        handle->webview->print();
    }
}

void dispatch_build(LoopMessage::BuildWebviewWindow message, toolkit::WindowTarget& target,
                    const LoopContext& context) {
    // Creation runs before the table is borrowed, so the build job may use the table itself. The
    // record enters the table only after the job has succeeded.
    auto record = message.build(target, context.web_contexts);
    if (!record) {
        return;  // reported by the creation job itself
    }
    // Declared outside the block below so that it is destroyed after the borrow: releasing an old
    // window can call out, and such a call must not find the table borrowed.
    std::optional<WindowRecord> replaced;
    {
        auto records = context.windows->borrow_mut();
        auto it = records->find(message.window_id);
        if (it != records->end()) {
            replaced = std::move(it->second);
            // The old record has been moved out first; assigning straight over it would release
            // its window under the exclusive borrow.
            it->second = std::move(*record);
        } else {
            records->emplace(message.window_id, std::move(*record));
        }
    }
}

void dispatch_build_plain(LoopMessage::BuildPlainWindow message, toolkit::WindowTarget& target,
                          const LoopContext& context) {
    auto [label, attributes] = message.build();
    // The attributes pass through held_attributes before the toolkit sees them, and no borrow is
    // held while the window is built.
    auto built = target.build_window(held_attributes(target, std::move(attributes)));
    if (!built) {
        // On failure neither the id map nor the table has been touched, so the error answer is all
        // that remains to be done.
        message.reply.send(std::unexpected(RuntimeError(RuntimeError::CreateWindow{})));
        return;
    }
    std::shared_ptr<toolkit::Window> window = std::move(*built);
    // Links the toolkit's id to the id used as the table's key, before the record becomes visible
    // in the table.
    context.window_ids->record(window->id(), message.window_id);
    WindowRecord record;
    record.label = std::move(label);
    record.window = PlainWindow{window};
    // A record replaced under the same id is released after the borrow ends.
    std::optional<WindowRecord> replaced;
    {
        auto records = context.windows->borrow_mut();
        auto it = records->find(message.window_id);
        if (it != records->end()) {
            replaced = std::move(it->second);
            it->second = std::move(record);
        } else {
            records->emplace(message.window_id, std::move(record));
        }
    }
    // Sent last, so an asker that receives the answer finds the record already in the table. The
    // weak pointer gives it no ownership: holding the answer does not keep the window alive.
    message.reply.send(std::weak_ptr<toolkit::Window>(window));
}

}  // namespace

std::expected<void, RuntimeError> post_app_payload(const LoopContext& context, std::any payload) {
    // Queued even on the loop thread, because dispatch_loop_message does nothing with an
    // AppPayload: delivered directly, it would be lost.
    auto sent = context.proxy->send(std::make_unique<LoopMessage>(LoopMessage::AppPayload{std::move(payload)}));
    if (!sent) {
        return std::unexpected(RuntimeError(RuntimeError::EventLoopClosed{}));
    }
    return {};
}

std::expected<void, RuntimeError> deliver_loop_message(const LoopContext& context, LoopMessage message) {
    // Running at once is what lets the loop thread use deliver_and_wait: if the message were
    // queued, that thread would block in recv on an answer only it could produce.
    if (context.on_loop_thread()) {
        dispatch_loop_message(*context.target, std::move(message), context);
        // Success means the message was dispatched, not that it had an effect. One dropped for a
        // missing window also ends here, and a waiting caller learns of it through the closed
        // reply channel.
        return {};
    }
    return post_loop_message(context, std::move(message));
}

std::expected<void, RuntimeError> post_loop_message(const LoopContext& context, LoopMessage message) {
    auto sent = context.proxy->send(std::make_unique<LoopMessage>(std::move(message)));
    if (!sent) {
        return std::unexpected(RuntimeError(RuntimeError::FailedToSendMessage{}));
    }
    return {};
}

std::size_t dispatch_loop_message(toolkit::WindowTarget& target, LoopMessage message, const LoopContext& context) {
    // The message is owned by this call, and the handlers take their part by move. An unused reply
    // sender is therefore destroyed when its handler returns, not at some later turn of the loop.
    std::visit(Overload{
                   [&](LoopMessage::Job& job) { job.run(); },
                   [&](LoopMessage::ForWindow& m) { dispatch_for_window(std::move(m), target, context); },
                   [&](LoopMessage::ForPage& m) { dispatch_for_page(std::move(m), context); },
                   [&](LoopMessage::BuildWebviewWindow& m) { dispatch_build(std::move(m), target, context); },
                   [&](LoopMessage::BuildPlainWindow& m) { dispatch_build_plain(std::move(m), target, context); },
                   [&](LoopMessage::AppPayload&) {},
                   [&](LoopMessage::ShortcutRequest& m) {
                       // The mutex is handed over unlocked; taking it is left to the handler.
                       handle_shortcut_request(std::move(m), target.hotkeys(), *context.hotkey_mutex);
                   },
               },
               message.value);
    // Counted after the handler has run and its borrow has ended. Records emptied for closing are
    // included until their window is reported destroyed.
    return window_count(*context.windows);
}

}  // namespace zavik::runtime
