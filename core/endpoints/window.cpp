/*
 * Carries out a page's window commands. A command either creates a window from the page's settings
 * or names a target, found by label or taken to be the caller, on which one operation runs through
 * the window's dispatcher. Getters pass their value through a converter to JSON, and setters
 * answer null once their request is queued, which doesn't mean that the window has changed yet.
 * Runtime and core errors are both turned into a ChainedError before they leave window_cmd_run.
 * Payloads must already have the type their operation expects, which the decoder in window_cmd.cpp
 * sees to.
 */
#include "core/endpoints/window.hpp"

#include "core/endpoints/reply_json.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core::endpoints::window {
namespace {

using Result = std::expected<base::Json, ChainedError>;

// Runtime errors are wrapped as a CoreError first, so they take the same conversion as the core
// errors in window_cmd_run.
ChainedError runtime_failure(runtime::RuntimeError error) {
    return core_error_to_chained_error(CoreError(CoreError::Runtime{std::move(error)}));
}

// A setter's outcome: null once queued.
Result queued(std::expected<void, runtime::RuntimeError> sent) {
    if (!sent) {
        return std::unexpected(runtime_failure(std::move(sent.error())));
    }
    return base::Json(nullptr);
}

// A getter's value through its reply converter.
template <class T, class Convert>
Result answered(std::expected<T, runtime::RuntimeError> value, Convert convert) {
    // The converter runs only on a value that was read; a failed read never reaches it.
    if (!value) {
        return std::unexpected(runtime_failure(std::move(value.error())));
    }
    return convert(*value);
}

Result flag(std::expected<bool, runtime::RuntimeError> value) {
    return answered(std::move(value), [](bool on) -> Result { return base::Json(on); });
}

// The initialisation is positional and relies on the answer type's field order: name, size,
// position, scale factor.
Monitor to_answer(const runtime::Monitor& monitor) {
    return Monitor{monitor.name, monitor.size, monitor.position, monitor.scale_factor};
}

// Having no monitor is a successful answer, passed on as an empty optional, and so stays distinct
// from a failed query.
Result monitor_option(std::expected<std::optional<runtime::Monitor>, runtime::RuntimeError> value) {
    return answered(std::move(value), [](const std::optional<runtime::Monitor>& monitor) {
        return into_reply_json_monitor_option(monitor ? std::optional<Monitor>(to_answer(*monitor)) : std::nullopt);
    });
}

// Reads the state first and answers with the other one; the window may
// change between the two steps, and no lock spans them.
Result toggle_maximize(const runtime::WindowDispatcher& window) {
    // When the state can't be read, nothing is queued. Two toggles in quick succession may both
    // read false, if the first request has not taken effect yet, and then both ask to maximize.
    auto maximized = window.get_is_maximized();
    if (!maximized) {
        return std::unexpected(runtime_failure(std::move(maximized.error())));
    }
    return queued(*maximized ? window.unmaximize() : window.maximize());
}

// The payload must hold exactly T, or std::get throws std::bad_variant_access. decode_payload
// stores the matching type for each operation, and a command built by hand has to do the same. The
// reference points into the command and lives only as long as it does.
template <class T>
const T& arg(const WindowManagerCmd& cmd) {
    return std::get<T>(cmd.payload);
}

}  // namespace

// The settings are taken by value because they are changed here before both the window and the
// webview parts are derived from them.
WindowBuilder window_request_from_page_config(config::WindowConfig options, const WindowHandle& caller,
                                              IpcHandlerMaker make_ipc_handler) {
    // A page never passes arguments to the browser engine of a new window.
    options.additionalBrowserArgs.reset();
    WindowBuilder builder{
        .reach = caller.app().loop(),
        .app = clone_application_handle(caller.app()),
        .label = options.label,
        .window = runtime::window_builder_from_config(options),
        .webview = runtime::webview_attributes_from_config(options),
        .navigation_handler = std::nullopt,
        .response_hook = std::nullopt,
        .make_ipc_handler = std::move(make_ipc_handler),
    };
    // Cleared a second time on the finished attributes, so the rule holds whatever the conversion
    // from the settings put there.
    builder.webview.additional_browser_args.reset();
    return builder;
}

std::expected<WindowHandle, CoreError> manage_target(const std::optional<std::string>& label,
                                                     const WindowHandle& caller) {
    // An empty label counts as none and is never looked up, so both "" and an absent label mean
    // the caller. A non-empty label that isn't found is an error and does not fall back to the
    // caller.
    if (!label || label->empty()) {
        return clone_window_handle(caller);
    }
    auto found = find_window_by_label(*caller.manager(), *label);
    if (!found) {
        return std::unexpected(CoreError(CoreError::WebviewNotFound{}));
    }
    return std::move(*found);
}

// Setters and getters share this switch, and each case must read the payload type that
// payload_kind assigns to its operation. For setTitle the decoder stores a std::string, which
// arg<std::string> reads here; a change to one side needs the same change on the other.
Result run_window_manager_cmd(const WindowManagerCmd& cmd, const WindowHandle& target) {
    const runtime::WindowDispatcher& w = target.dispatcher();
    switch (cmd.op) {
        case WindowOp::ScaleFactor: return answered(w.get_scale_factor(), into_reply_json_number);
        case WindowOp::InnerPosition: return answered(w.get_inner_position(), into_reply_json_physical_position);
        case WindowOp::OuterPosition: return answered(w.get_outer_position(), into_reply_json_physical_position);
        case WindowOp::InnerSize: return answered(w.get_inner_size(), into_reply_json_physical_size);
        case WindowOp::OuterSize: return answered(w.get_outer_size(), into_reply_json_physical_size);
        case WindowOp::IsFullscreen: return flag(w.get_is_fullscreen());
        case WindowOp::IsMinimized: return flag(w.get_is_minimized());
        case WindowOp::IsMaximized: return flag(w.get_is_maximized());
        case WindowOp::IsFocused: return flag(w.get_is_focused());
        case WindowOp::IsDecorated: return flag(w.get_is_decorated());
        case WindowOp::IsResizable: return flag(w.get_is_resizable());
        case WindowOp::IsMaximizable: return flag(w.get_is_maximizable());
        case WindowOp::IsMinimizable: return flag(w.get_is_minimizable());
        case WindowOp::IsClosable: return flag(w.get_is_closable());
        case WindowOp::IsVisible: return flag(w.get_is_visible());
        case WindowOp::Title:
            return answered(w.get_title(), [](const std::string& title) { return into_reply_json_string(title); });
        case WindowOp::CurrentMonitor: return monitor_option(w.get_current_monitor());
        case WindowOp::PrimaryMonitor: return monitor_option(w.get_primary_monitor());
        // Monitors are converted one by one in the order the runtime lists them.
        case WindowOp::AvailableMonitors:
            return answered(w.get_available_monitors(), [](const std::vector<runtime::Monitor>& monitors) {
                std::vector<Monitor> answer;
                answer.reserve(monitors.size());
                for (const auto& monitor : monitors) {
                    answer.push_back(to_answer(monitor));
                }
                return into_reply_json_monitor_list(answer);
            });
        case WindowOp::Theme: return answered(w.get_theme(), into_reply_json_display_text);
        case WindowOp::Center: return queued(w.center());
        case WindowOp::RequestUserAttention:
            return queued(w.request_user_attention(arg<std::optional<UserAttentionType>>(cmd)));
        case WindowOp::SetResizable: return queued(w.set_resizable(arg<bool>(cmd)));
        case WindowOp::SetMaximizable: return queued(w.set_maximizable(arg<bool>(cmd)));
        case WindowOp::SetMinimizable: return queued(w.set_minimizable(arg<bool>(cmd)));
        case WindowOp::SetClosable: return queued(w.set_closable(arg<bool>(cmd)));
        case WindowOp::SetTitle: return queued(w.set_title(arg<std::string>(cmd)));
        case WindowOp::Maximize: return queued(w.maximize());
        case WindowOp::Unmaximize: return queued(w.unmaximize());
        // Unlike InternalToggleMaximize below, this toggles without asking whether the window is
        // resizable.
        case WindowOp::ToggleMaximize: return toggle_maximize(w);
        case WindowOp::Minimize: return queued(w.minimize());
        case WindowOp::Unminimize: return queued(w.unminimize());
        case WindowOp::Show: return queued(w.show());
        case WindowOp::Hide: return queued(w.hide());
        // Always queued: no close-requested handler or page listener can hold it back.
        case WindowOp::Close: return queued(w.close());
        case WindowOp::SetDecorations: return queued(w.set_decorations(arg<bool>(cmd)));
        case WindowOp::SetAlwaysOnTop: return queued(w.set_always_on_top(arg<bool>(cmd)));
        case WindowOp::SetContentProtected: return queued(w.set_content_protected(arg<bool>(cmd)));
        case WindowOp::SetSize: return queued(w.set_size(arg<runtime::Size>(cmd)));
        // An empty optional is handed on to the window as it is, not skipped. It comes from a
        // payload that is null or absent.
        case WindowOp::SetMinSize: return queued(w.set_min_size(arg<std::optional<runtime::Size>>(cmd)));
        case WindowOp::SetMaxSize: return queued(w.set_max_size(arg<std::optional<runtime::Size>>(cmd)));
        case WindowOp::SetPosition: return queued(w.set_position(arg<runtime::Position>(cmd)));
        case WindowOp::SetFullscreen: return queued(w.set_fullscreen(arg<bool>(cmd)));
        case WindowOp::SetFocus: return queued(w.set_focus());
        case WindowOp::SetIcon: {
            // The icon is read through a const reference, so its pixels are copied and the command
            // stays intact.
            const auto& icon = arg<IconDto>(cmd);
            // A refused icon is answered before anything is sent.
            return queued(w.set_icon(config::WindowIcon{icon.rgba, icon.width, icon.height}));
        }
        case WindowOp::SetSkipTaskbar: return queued(w.set_skip_taskbar(arg<bool>(cmd)));
        case WindowOp::SetCursorGrab: return queued(w.set_cursor_grab(arg<bool>(cmd)));
        case WindowOp::SetCursorVisible: return queued(w.set_cursor_visible(arg<bool>(cmd)));
        case WindowOp::SetCursorIcon: return queued(w.set_cursor_icon(arg<CursorShape>(cmd)));
        case WindowOp::SetCursorPosition: return queued(w.set_cursor_position(arg<runtime::Position>(cmd)));
        case WindowOp::SetIgnoreCursorEvents: return queued(w.set_ignore_cursor_events(arg<bool>(cmd)));
        case WindowOp::StartDragging: return queued(w.start_dragging());
        case WindowOp::Print: return queued(w.print());
        // A window that can't be resized is left alone and the answer is still null, so the page
        // can't tell this from a queued toggle. With a resizable window there are two reads and
        // then one request, and a failure of either read ends it before anything is queued.
        case WindowOp::InternalToggleMaximize: {
            auto resizable = w.get_is_resizable();
            if (!resizable) {
                return std::unexpected(runtime_failure(std::move(resizable.error())));
            }
            if (!*resizable) {
                return base::Json(nullptr);
            }
            return toggle_maximize(w);
        }
    }
    // Reached only for an operation value that has no case above.
    return base::Json(nullptr);
}

// The command is taken by value so that the new window's settings can be moved out of it. The
// handler maker is only borrowed and is copied into the builder, which leaves the caller's own
// usable for further windows.
Result window_cmd_run(Cmd command, const WindowHandle& caller, const IpcHandlerMaker& make_ipc_handler) {
    if (auto* create = std::get_if<CreateWebview>(&command)) {
        auto created =
            create_window(window_request_from_page_config(std::move(create->options), caller, make_ipc_handler));
        if (!created) {
            return std::unexpected(core_error_to_chained_error(std::move(created.error())));
        }
        // The page gets null and not the new window's handle.
        return base::Json(nullptr);
    }
    // What is not a createWebview must be a Manage here, as std::get would throw on anything else.
    const auto& manage = std::get<Manage>(command);
    auto target = manage_target(manage.label, caller);
    // The target is settled first, so an unknown label fails without any operation being tried.
    if (!target) {
        return std::unexpected(core_error_to_chained_error(std::move(target.error())));
    }
    return run_window_manager_cmd(manage.cmd, *target);
}

}  // namespace zavik::core::endpoints::window
