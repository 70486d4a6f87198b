/*
 * Carries calls on a window to the loop thread as messages tagged with the window's id. Getters
 * send a message that holds a reply sender and wait for the answer, while commands carry no reply
 * and report only on delivery. Window changes, page actions and listener registrations take
 * separate message types or posting functions. The dispatcher itself uses just a loop context and
 * an id, so it reads no window state directly.
 */
#include "runtime/window_dispatcher.hpp"

#include <cmath>

#include "runtime/dispatch.hpp"
#include "runtime/window_request.hpp"

namespace zavik::runtime {

namespace {

// The lambda receives the sender that deliver_and_wait makes and packs it into the message, so the
// loop's answer finds its way back to this call. T has to be the type that the chosen Message
// replies with, because the sender is a ReplySender<T>.
template <class Message, class T>
std::expected<T, RuntimeError> ask(const LoopContext& context, WindowId id) {
    return deliver_and_wait<T>(context, [id](ReplySender<T> sender) {
        return LoopMessage(LoopMessage::ForWindow{id, WindowMessage{Message{std::move(sender)}}});
    });
}

// The position getters pass the loop thread's own result on as it came.
template <class Message>
std::expected<PhysicalPosition, RuntimeError> ask_position(const LoopContext& context, WindowId id) {
    // Two layers of result: the outer one fails when no answer came, the inner one is what the
    // loop thread found. Both end up as the same error type for the caller.
    auto answer = ask<Message, std::expected<PhysicalPosition, RuntimeError>>(context, id);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
}

// Copies the toolkit's monitor into the runtime's own type. Zero, negative and NaN scales fail the
// comparison with 0, and infinity fails isfinite, so they become 1; 1.5 passes unchanged.
Monitor to_monitor(const toolkit::Monitor& monitor) {
    // A scale the system could not read counts as 1.
    double scale = monitor.scale_factor > 0 && std::isfinite(monitor.scale_factor) ? monitor.scale_factor : 1.0;
    return {monitor.name, {monitor.size.width, monitor.size.height}, {monitor.position.x, monitor.position.y}, scale};
}

// Keeps three outcomes apart: an error when the question could not be answered, an empty optional
// when the answer is that there is no such monitor, and a converted monitor otherwise.
template <class Message>
std::expected<std::optional<Monitor>, RuntimeError> ask_monitor(const LoopContext& context, WindowId id) {
    auto answer = ask<Message, std::optional<toolkit::Monitor>>(context, id);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    if (!*answer) {
        return std::optional<Monitor>();
    }
    // The first star opens the expected and the second the optional; both were checked above.
    return std::optional<Monitor>(to_monitor(**answer));
}

}  // namespace

// Like the other getters built on ask, this waits for the loop's reply, and its template arguments
// pair the message with its reply type. A new getter needs both to agree with the message's
// definition.
std::expected<base::Url, RuntimeError> WindowDispatcher::get_url() const {
    return ask<WindowMessage::PageUrl, base::Url>(context_, window_id_);
}
std::expected<double, RuntimeError> WindowDispatcher::get_scale_factor() const {
    return ask<WindowMessage::ScaleFactor, double>(context_, window_id_);
}
// Positions go through ask_position because their reply is itself an expected: the loop thread can
// report that the position could not be read.
std::expected<PhysicalPosition, RuntimeError> WindowDispatcher::get_inner_position() const {
    return ask_position<WindowMessage::InnerPosition>(context_, window_id_);
}
std::expected<PhysicalPosition, RuntimeError> WindowDispatcher::get_outer_position() const {
    return ask_position<WindowMessage::OuterPosition>(context_, window_id_);
}
// Sizes come back as plain values, so an error here comes from the exchange with the loop and not
// from the measurement.
std::expected<PhysicalSize, RuntimeError> WindowDispatcher::get_inner_size() const {
    return ask<WindowMessage::InnerSize, PhysicalSize>(context_, window_id_);
}
std::expected<PhysicalSize, RuntimeError> WindowDispatcher::get_outer_size() const {
    return ask<WindowMessage::OuterSize, PhysicalSize>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_fullscreen() const {
    return ask<WindowMessage::IsFullscreen, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_minimized() const {
    return ask<WindowMessage::IsMinimized, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_maximized() const {
    return ask<WindowMessage::IsMaximized, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_focused() const {
    return ask<WindowMessage::IsFocused, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_maximizable() const {
    return ask<WindowMessage::IsMaximizable, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_minimizable() const {
    return ask<WindowMessage::IsMinimizable, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_closable() const {
    return ask<WindowMessage::IsClosable, bool>(context_, window_id_);
}
// An empty optional is a successful answer, so callers have to test it separately from the error.
std::expected<std::optional<Monitor>, RuntimeError> WindowDispatcher::get_current_monitor() const {
    return ask_monitor<WindowMessage::CurrentMonitor>(context_, window_id_);
}
std::expected<std::optional<Monitor>, RuntimeError> WindowDispatcher::get_primary_monitor() const {
    return ask_monitor<WindowMessage::PrimaryMonitor>(context_, window_id_);
}
// The reply holds toolkit monitors, which are converted one by one in the order received, with the
// same scale rule as a single monitor. An empty list gives an empty vector, not an error.
std::expected<std::vector<Monitor>, RuntimeError> WindowDispatcher::get_available_monitors() const {
    auto answer = ask<WindowMessage::AvailableMonitors, std::vector<toolkit::Monitor>>(context_, window_id_);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    std::vector<Monitor> monitors;
    monitors.reserve(answer->size());
    for (const auto& monitor : *answer) {
        monitors.push_back(to_monitor(monitor));
    }
    return monitors;
}
// The reply is typed as the toolkit's handle, which has to be the same as, or convert to, the
// runtime's NativeWindowHandle.
std::expected<NativeWindowHandle, RuntimeError> WindowDispatcher::get_native_window_handle() const {
    return ask<WindowMessage::NativeWindowHandle, toolkit::NativeHandle>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_decorated() const {
    return ask<WindowMessage::IsDecorated, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_resizable() const {
    return ask<WindowMessage::IsResizable, bool>(context_, window_id_);
}
std::expected<bool, RuntimeError> WindowDispatcher::get_is_visible() const {
    return ask<WindowMessage::IsVisible, bool>(context_, window_id_);
}
std::expected<std::string, RuntimeError> WindowDispatcher::get_title() const {
    return ask<WindowMessage::WindowTitle, std::string>(context_, window_id_);
}
std::expected<config::WindowTheme, RuntimeError> WindowDispatcher::get_theme() const {
    return ask<WindowMessage::CurrentTheme, config::WindowTheme>(context_, window_id_);
}

// The common path of the window commands below. The message has no reply sender, so success speaks
// for the delivery alone: a change that the window system turns down is not reported here.
std::expected<void, RuntimeError> WindowDispatcher::send(WindowMessage message) const {
    return deliver_loop_message(context_, LoopMessage(LoopMessage::ForWindow{window_id_, std::move(message)}));
}

using M = WindowMessage;

std::expected<void, RuntimeError> WindowDispatcher::center() const { return send({M::Center{}}); }
// An absent type is sent on as it is, leaving its meaning to the code that handles the message.
std::expected<void, RuntimeError> WindowDispatcher::request_user_attention(std::optional<UserAttentionType> type) const {
    return send({M::RequestUserAttention{type}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_resizable(bool on) const { return send({M::SetResizable{on}}); }
std::expected<void, RuntimeError> WindowDispatcher::set_maximizable(bool on) const {
    return send({M::SetMaximizable{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_minimizable(bool on) const {
    return send({M::SetMinimizable{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_closable(bool on) const { return send({M::SetClosable{on}}); }
// The string is moved all the way into the message, so a long title is not copied on its way to
// the loop.
std::expected<void, RuntimeError> WindowDispatcher::set_title(std::string title) const {
    return send({M::SetTitle{std::move(title)}});
}
std::expected<void, RuntimeError> WindowDispatcher::maximize() const { return send({M::Maximize{}}); }
std::expected<void, RuntimeError> WindowDispatcher::unmaximize() const { return send({M::Unmaximize{}}); }
std::expected<void, RuntimeError> WindowDispatcher::minimize() const { return send({M::Minimize{}}); }
std::expected<void, RuntimeError> WindowDispatcher::unminimize() const { return send({M::Unminimize{}}); }
std::expected<void, RuntimeError> WindowDispatcher::show() const { return send({M::Show{}}); }
std::expected<void, RuntimeError> WindowDispatcher::hide() const { return send({M::Hide{}}); }
std::expected<void, RuntimeError> WindowDispatcher::set_decorations(bool on) const {
    return send({M::SetDecorations{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_always_on_top(bool on) const {
    return send({M::SetAlwaysOnTop{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_content_protected(bool on) const {
    return send({M::SetContentProtected{on}});
}
// The variant travels unconverted: whether the size is physical or logical is still open when the
// message reaches the loop.
std::expected<void, RuntimeError> WindowDispatcher::set_size(Size size) const { return send({M::SetSize{size}}); }
// Here too an absent value is sent and not skipped, so the loop side can tell "no minimum" from a
// minimum of zero.
std::expected<void, RuntimeError> WindowDispatcher::set_min_size(std::optional<Size> size) const {
    return send({M::SetMinSize{size}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_max_size(std::optional<Size> size) const {
    return send({M::SetMaxSize{size}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_position(Position position) const {
    return send({M::SetPosition{position}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_fullscreen(bool on) const {
    return send({M::SetFullscreen{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_focus() const { return send({M::SetFocus{}}); }
std::expected<void, RuntimeError> WindowDispatcher::set_skip_taskbar(bool on) const {
    return send({M::SetSkipTaskbar{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_cursor_grab(bool on) const {
    return send({M::SetCursorGrab{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_cursor_visible(bool on) const {
    return send({M::SetCursorVisible{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_cursor_icon(CursorShape shape) const {
    return send({M::SetCursorIcon{shape}});
}
// Carries a Position like set_position, but in a message of its own that concerns the cursor, not
// the window.
std::expected<void, RuntimeError> WindowDispatcher::set_cursor_position(Position position) const {
    return send({M::SetCursorPosition{position}});
}
std::expected<void, RuntimeError> WindowDispatcher::set_ignore_cursor_events(bool on) const {
    return send({M::SetIgnoreCursorEvents{on}});
}
std::expected<void, RuntimeError> WindowDispatcher::start_dragging() const { return send({M::StartDragging{}}); }
// The icon is converted before anything is sent, so a bad one is returned to the caller as an
// error and no message goes out. The other setters have no such step and fail only in delivery.
std::expected<void, RuntimeError> WindowDispatcher::set_icon(const config::WindowIcon& icon) const {
    auto converted = window_icon_to_toolkit(icon);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    return send({WindowMessage::SetIcon{std::move(*converted)}});
}
std::expected<void, RuntimeError> WindowDispatcher::request_repaint() const {
    return send({WindowMessage::RequestRepaint{}});
}

// Goes through post_loop_message, as the listener registrations do, and not through send like the
// other window commands. Folding it into send would change how the message is delivered.
std::expected<void, RuntimeError> WindowDispatcher::close() const {
    return post_loop_message(context_,
                             LoopMessage(LoopMessage::ForWindow{window_id_, WindowMessage{WindowMessage::Close{}}}));
}

// Addressed to the page and not the window, hence ForPage in place of send. Success means that the
// script was handed over; neither its result nor a script error comes back this way.
std::expected<void, RuntimeError> WindowDispatcher::eval_script(std::string script) const {
    return deliver_loop_message(
        context_, LoopMessage(LoopMessage::ForPage{window_id_, PageMessage{PageMessage::RunScript{std::move(script)}}}));
}

// Also a page message: it reports the handover, not whether anything was printed.
std::expected<void, RuntimeError> WindowDispatcher::print() const {
    return deliver_loop_message(context_,
                                LoopMessage(LoopMessage::ForPage{window_id_, PageMessage{PageMessage::PrintPage{}}}));
}

// The id is made on the calling side, so it can be returned without waiting for a reply from the
// loop. It travels with the handler, which ties the registration to the id that the caller holds.
ListenerId WindowDispatcher::add_window_listener(WindowEventHandler handler) const {
    auto id = new_listener_id();
    // A refused registration drops the handler; the caller learns nothing.
    (void)post_loop_message(context_, LoopMessage(LoopMessage::ForWindow{
                                          window_id_, WindowMessage{WindowMessage::AddWindowListener{id, std::move(handler)}}}));
    return id;
}

// Works like add_window_listener with a menu handler, and the result of posting is dropped in the
// same way: holding an id does not prove that the listener was registered.
ListenerId WindowDispatcher::add_menu_listener(MenuEventHandler handler) const {
    auto id = new_listener_id();
    (void)post_loop_message(context_, LoopMessage(LoopMessage::ForWindow{
                                          window_id_, WindowMessage{WindowMessage::AddMenuListener{id, std::move(handler)}}}));
    return id;
}

}  // namespace zavik::runtime
