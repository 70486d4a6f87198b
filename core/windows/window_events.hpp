#pragma once
// Window state events and menu clicks as page events ("zavik://resize" ...),
// with the side effects of three of them: a close request held back while
// the window's page listens for it, a destroyed window taken out of every
// page's window list, and dropped paths granted on both file-system scopes.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/events/page_events.hpp"
#include "core/scope/fs_scope.hpp"
#include "runtime/channels.hpp"
#include "runtime/page_listener_table.hpp"
#include "runtime/window_event.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

inline constexpr std::string_view kResizeEvent = "zavik://resize";
inline constexpr std::string_view kMoveEvent = "zavik://move";
inline constexpr std::string_view kCloseRequestedEvent = "zavik://close-requested";
inline constexpr std::string_view kDestroyedEvent = "zavik://destroyed";
inline constexpr std::string_view kFocusEvent = "zavik://focus";
inline constexpr std::string_view kBlurEvent = "zavik://blur";
inline constexpr std::string_view kScaleChangeEvent = "zavik://scale-change";
inline constexpr std::string_view kFileDropHoverEvent = "zavik://file-drop-hover";
inline constexpr std::string_view kFileDropEvent = "zavik://file-drop";
inline constexpr std::string_view kFileDropCancelledEvent = "zavik://file-drop-cancelled";
inline constexpr std::string_view kThemeChangedEvent = "zavik://theme-changed";
inline constexpr std::string_view kMenuEvent = "zavik://menu";

// The two file-system scopes a drop is granted on, the fs module's first.
struct DropScopes {
    const FsAccessScope& fs;
    const FsAccessScope& asset;
};

// What turning one window's events into page events needs of the core. The
// core fills it from its window table; tests fill it directly.
struct WindowEventSource {
    // The raising window.
    std::string label;
    runtime::SharedPageListenerTable listeners;
    std::string emit_function_name;
    // A copy of the window table, taken afresh for each event, so that no
    // lock is held while scripts are delivered.
    std::function<std::vector<PageWindow>()> windows;
    // Looked up only for a drop (fatal when the scopes were never stored).
    std::function<DropScopes()> scopes;
};

// Keeps the window open: the first value on the signal decides.
void prevent_close(const runtime::PreventSender<bool>& signal);

// Emits the event's page event and performs its side effect.
std::expected<void, CoreError> window_event_to_page_event(const WindowEventSource& source,
                                                          const runtime::WindowStateEvent& event);

// Emits "zavik://menu" with the item's text id; an id that the table does not
// hold is ignored (the table holds every id of the window's menu).
std::expected<void, CoreError> menu_event_to_page_event(const WindowEventSource& source,
                                                        runtime::MenuIdTable& menu_ids, std::uint16_t item_id);

// The script that takes a destroyed window out of a page's window list.
std::string remove_window_metadata_script(std::string_view label);

}  // namespace zavik::core
