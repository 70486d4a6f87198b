#pragma once
// core/windows: window preparation and creation, from a request to a window in the core's table, and window events
// as page events. Uses errors, paths, events, pages, application, scope, protocols.
//
// Bringing windows into the core: attach_window enters a built window in the
// window table and connects its events; create_window is the whole road for
// a window that a page asks for.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/errors/core_error.hpp"
#include "core/application/manager.hpp"
#include "core/windows/window_events.hpp"
#include "core/windows/window_prepare.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

// The window's events as the core delivers them: to the pages in the
// manager's window table.
WindowEventSource window_event_source(const WindowHandle& window);

// Replaces an entry of the same label (two windows prepared before either was
// attached).
// A window made under a slot gives it back as it is entered.
WindowHandle attach_window(CoreManager& manager, const ApplicationHandle& app, const runtime::CreatedWindow& created,
                           std::optional<WindowSlot> slot = std::nullopt);

// A window that a page asks for.
struct WindowBuilder {
    // The runtime itself (loop thread, builds at once) or a loop context of
    // the application or of a window (queues the build).
    std::variant<runtime::Runtime*, runtime::LoopContext> reach;
    ApplicationHandle app;
    std::string label;
    runtime::NativeWindowSettings window;
    runtime::WebviewSettings webview;
    std::optional<runtime::NavigationHandler> navigation_handler;
    std::optional<runtime::ResponseHook> response_hook;
    IpcHandlerMaker make_ipc_handler;
};

inline constexpr std::string_view kWindowCreatedEvent = "zavik://window-created";

// Windows open at once: the deployment's limits.maxWindows; one more fails
// with "failed to create webview: at most N windows may be open at once".
std::string too_many_windows_text(std::size_t most);

std::expected<WindowHandle, CoreError> create_window(WindowBuilder builder);

}  // namespace zavik::core
