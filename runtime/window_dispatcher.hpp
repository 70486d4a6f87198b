/*
 * Ties a loop context to one window id and offers that window's operations as const methods on the
 * pair. No title, size or other window state is kept here, so a read has to ask the loop and a
 * write has to travel to it. Window operations other than listener registrations report failure
 * through std::expected with a RuntimeError, which callers must test before using a value.
 */
#pragma once
// One window as other threads reach it: getters wait for the loop thread's
// answer, setters and page operations return once delivered, listener
// registrations and close always go through the loop channel.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "config/generated_context.hpp"
#include "config/window_url.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/loop_message.hpp"
#include "runtime/monitor.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/size_position.hpp"

namespace zavik::runtime {

// Const on these methods covers only the two stored members: a const dispatcher can still move,
// hide or close its window.
class WindowDispatcher {
public:
    // The id is stored unchecked and no message is sent, so constructing a dispatcher does not
    // prove that the window exists.
    WindowDispatcher(LoopContext context, WindowId window_id)
        : context_(std::move(context)), window_id_(window_id) {}

    WindowId window_id() const { return window_id_; }
    // The reference points into this dispatcher and dies with it.
    const LoopContext& context() const { return context_; }

    std::expected<base::Url, RuntimeError> get_url() const;
    std::expected<double, RuntimeError> get_scale_factor() const;
    // Each getter is its own round trip, so a position and a size read one after the other may
    // describe different moments if the window moves in between.
    std::expected<PhysicalPosition, RuntimeError> get_inner_position() const;
    std::expected<PhysicalPosition, RuntimeError> get_outer_position() const;
    std::expected<PhysicalSize, RuntimeError> get_inner_size() const;
    std::expected<PhysicalSize, RuntimeError> get_outer_size() const;
    std::expected<bool, RuntimeError> get_is_fullscreen() const;
    std::expected<bool, RuntimeError> get_is_minimized() const;
    std::expected<bool, RuntimeError> get_is_maximized() const;
    std::expected<bool, RuntimeError> get_is_focused() const;
    std::expected<bool, RuntimeError> get_is_decorated() const;
    std::expected<bool, RuntimeError> get_is_resizable() const;
    std::expected<bool, RuntimeError> get_is_maximizable() const;
    std::expected<bool, RuntimeError> get_is_minimizable() const;
    std::expected<bool, RuntimeError> get_is_closable() const;
    std::expected<bool, RuntimeError> get_is_visible() const;
    std::expected<std::string, RuntimeError> get_title() const;
    // Two layers to test: an error means the question failed, while a success holding nullopt
    // means it was answered and there is no such monitor.
    std::expected<std::optional<Monitor>, RuntimeError> get_current_monitor() const;
    std::expected<std::optional<Monitor>, RuntimeError> get_primary_monitor() const;
    std::expected<std::vector<Monitor>, RuntimeError> get_available_monitors() const;
    std::expected<NativeWindowHandle, RuntimeError> get_native_window_handle() const;
    std::expected<config::WindowTheme, RuntimeError> get_theme() const;

    // Each returns once the command is delivered; nothing confirms its effect.
    std::expected<void, RuntimeError> center() const;
    std::expected<void, RuntimeError> request_user_attention(std::optional<UserAttentionType> type) const;
    std::expected<void, RuntimeError> set_resizable(bool resizable) const;
    std::expected<void, RuntimeError> set_maximizable(bool maximizable) const;
    std::expected<void, RuntimeError> set_minimizable(bool minimizable) const;
    std::expected<void, RuntimeError> set_closable(bool closable) const;
    std::expected<void, RuntimeError> set_title(std::string title) const;
    // There is no toggle: a caller reads get_is_maximized() and then picks one of the pair, and
    // the user may change the state between the two calls.
    std::expected<void, RuntimeError> maximize() const;
    std::expected<void, RuntimeError> unmaximize() const;
    std::expected<void, RuntimeError> minimize() const;
    std::expected<void, RuntimeError> unminimize() const;
    std::expected<void, RuntimeError> show() const;
    std::expected<void, RuntimeError> hide() const;
    std::expected<void, RuntimeError> set_decorations(bool decorations) const;
    // This setting and the content protection below have no matching getter, so a caller that
    // needs the current value must remember what it sent.
    std::expected<void, RuntimeError> set_always_on_top(bool always_on_top) const;
    std::expected<void, RuntimeError> set_content_protected(bool protect) const;
    std::expected<void, RuntimeError> set_size(Size size) const;
    // A limit is passed as a whole Size or as nullopt; one side alone cannot be left out.
    std::expected<void, RuntimeError> set_min_size(std::optional<Size> size) const;
    std::expected<void, RuntimeError> set_max_size(std::optional<Size> size) const;
    std::expected<void, RuntimeError> set_position(Position position) const;
    std::expected<void, RuntimeError> set_fullscreen(bool fullscreen) const;
    std::expected<void, RuntimeError> set_focus() const;
    // InvalidIcon, with nothing sent, when the icon does not convert.
    std::expected<void, RuntimeError> set_icon(const config::WindowIcon& icon) const;
    std::expected<void, RuntimeError> set_skip_taskbar(bool skip) const;
    std::expected<void, RuntimeError> set_cursor_grab(bool grab) const;
    std::expected<void, RuntimeError> set_cursor_visible(bool visible) const;
    std::expected<void, RuntimeError> set_cursor_icon(CursorShape shape) const;
    std::expected<void, RuntimeError> set_cursor_position(Position position) const;
    std::expected<void, RuntimeError> set_ignore_cursor_events(bool ignore) const;
    std::expected<void, RuntimeError> start_dragging() const;
    std::expected<void, RuntimeError> request_repaint() const;
    // Always queued, also on the loop thread; the window goes without a
    // close-requested event.
    std::expected<void, RuntimeError> close() const;

    // The return type has no room for the script's result or for an error raised inside it.
    std::expected<void, RuntimeError> eval_script(std::string script) const;
    std::expected<void, RuntimeError> print() const;

    // The id is returned whether or not the loop took the registration.
    ListenerId add_window_listener(WindowEventHandler handler) const;
    // Whatever the handler captures must outlive this call, since the registration goes on after
    // it returns.
    ListenerId add_menu_listener(MenuEventHandler handler) const;

private:
    // Takes no window id, because the target is the stored window_id_.
    std::expected<void, RuntimeError> send(WindowMessage message) const;

    LoopContext context_;
    WindowId window_id_;
};

}  // namespace zavik::runtime
