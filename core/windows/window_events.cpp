/*
 * Turns what the runtime reports about one window into page events, with the extra work that some
 * of them need. window_event_to_page_event picks a branch by the event's type: plain events go
 * straight to emit, while close, destroy and drop pass through helpers that add their side effect.
 * Menu clicks enter separately and have their number turned into a text id first. Nothing is kept
 * here between calls; labels, listeners, windows and scopes come from the WindowEventSource passed
 * in.
 */
#include "core/windows/window_events.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/window_url.hpp"

namespace zavik::core {

namespace {

using Event = runtime::WindowStateEvent;

std::expected<void, CoreError> emit(const WindowEventSource& source, std::string_view event, EmitPayload payload) {
    // A source without a windows function counts as an empty table; calling the empty
    // std::function would throw instead.
    const auto windows = source.windows ? source.windows() : std::vector<PageWindow>{};
    const EmitTargets targets{source.emit_function_name, windows};
    return emit_from_window(targets, source.label, event, std::move(payload));
}

// A regular file after following links. Devices, pipes and sockets are not
// files, nor is a path whose information cannot be read.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

std::expected<void, CoreError> on_close_requested(const WindowEventSource& source, const Event::CloseRequested& close) {
    // Only a listener for this very window holds the close back; one for
    // every window hears of it but lets it happen.
    const std::optional<std::string> own_label{source.label};
    if (source.listeners && has_page_listener(*source.listeners, own_label, kCloseRequestedEvent)) {
        // The signal goes out before the event, so holding the window open does not depend on the
        // emit succeeding.
        prevent_close(close.signal_tx);
    }
    return emit(source, kCloseRequestedEvent, emit_payload_none());
}

std::expected<void, CoreError> on_destroyed(const WindowEventSource& source) {
    if (auto sent = emit(source, kDestroyedEvent, emit_payload_none()); !sent) {
        return sent;
    }
    // The destroyed window has already left the table.
    const auto windows = source.windows ? source.windows() : std::vector<PageWindow>{};
    const auto script = remove_window_metadata_script(source.label);
    for (const auto& window : windows) {
        // An entry without a deliver function is passed over, not counted as a failure. A delivery
        // that fails ends the loop, and its error is the result.
        if (!window.deliver) {
            continue;
        }
        if (auto delivered = window.deliver(script); !delivered) {
            return std::unexpected(CoreError(CoreError::Runtime{delivered.error()}));
        }
    }
    return {};
}

std::expected<void, CoreError> on_dropped(const WindowEventSource& source, const Event::FileDrop& drop) {
    // Grants come before the emit, so the scopes are settled by the time a page hears of the drop.
    // Without a scopes function the event is still sent.
    if (source.scopes) {
        const auto scopes = source.scopes();
        for (const auto& path : drop.paths) {
            // A grant that fails leaves the path out of the scopes but still
            // in the event.
            if (is_file(path)) {
                (void)grant_file_on_scopes(scopes.fs, scopes.asset, path);
            } else {
                (void)grant_directory_on_scopes(scopes.fs, scopes.asset, path, false);
            }
        }
    }
    return emit(source, kFileDropEvent, emit_payload_paths(drop.paths));
}

}  // namespace

void prevent_close(const runtime::PreventSender<bool>& signal) { signal.send(true); }

std::string remove_window_metadata_script(std::string_view label) {
    // fmt turns doubled braces into single literal ones, so only the lone pair inside the quotes
    // is filled in: label main gives w.label !== "main". The loose != null also catches undefined,
    // so a page without the metadata object is left alone.
    return fmt::format(
        "(function () {{ const metadata = window.__ZAVIK_METADATA__; if (metadata != null) {{ metadata.__windows = "
        "window.__ZAVIK_METADATA__.__windows.filter(w => w.label !== \"{}\"); }} }})()",
        label);
}

std::expected<void, CoreError> window_event_to_page_event(const WindowEventSource& source, const Event& event) {
    return std::visit(
        [&](const auto& value) -> std::expected<void, CoreError> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Event::Resize>) {
                return emit(source, kResizeEvent, emit_payload_physical_size(value.size));
            } else if constexpr (std::is_same_v<T, Event::Move>) {
                return emit(source, kMoveEvent, emit_payload_physical_position(value.position));
            } else if constexpr (std::is_same_v<T, Event::CloseRequested>) {
                return on_close_requested(source, value);
            } else if constexpr (std::is_same_v<T, Event::Destroyed>) {
                return on_destroyed(source);
            } else if constexpr (std::is_same_v<T, Event::Focus>) {
                return emit(source, value.focused ? kFocusEvent : kBlurEvent, emit_payload_none());
            } else if constexpr (std::is_same_v<T, Event::ScaleChange>) {
                return emit(source, kScaleChangeEvent,
                            emit_payload_scale_change(value.scale_factor, value.new_inner_size));
            } else if constexpr (std::is_same_v<T, Event::FileDrop>) {
                switch (value.kind) {
                    case Event::FileDrop::Kind::Hover:
                        return emit(source, kFileDropHoverEvent, emit_payload_paths(value.paths));
                    case Event::FileDrop::Kind::Drop:
                        return on_dropped(source, value);
                    case Event::FileDrop::Kind::Cancelled:
                        return emit(source, kFileDropCancelledEvent, emit_payload_none());
                }
                return {};
            } else {
                // This branch takes whatever type is left, and the assertion pins that to
                // ThemeChanged: a new event type without its own branch fails to compile instead
                // of being sent as a theme change.
                static_assert(std::is_same_v<T, Event::ThemeChanged>);
                return emit(source, kThemeChangedEvent, emit_payload_text(config::theme_text(value.theme)));
            }
        },
        event.value);
}

std::expected<void, CoreError> menu_event_to_page_event(const WindowEventSource& source,
                                                        runtime::MenuIdTable& menu_ids, std::uint16_t item_id) {
    std::string text_id;
    {
        // The text id is copied out under the lock, which ends with this block, so the id table is
        // not locked while emit runs.
        std::lock_guard lock(menu_ids.mutex);
        const auto found = menu_ids.ids.find(item_id);
        if (found == menu_ids.ids.end()) {
            return {};
        }
        text_id = found->second;
    }
    return emit(source, kMenuEvent, emit_payload_text(text_id));
}

}  // namespace zavik::core
