/*
 * Opens windows at run time and connects new ones to the pages, the application's handlers and the
 * manager. create_window turns a builder into a checked request, reserves a place under the window
 * limit, has the runtime create the window and passes the result to attach_window, which start-up
 * uses as well. attach_window installs the event and menu listeners, records the window with the
 * manager and queues the created notice. Afterwards create_window refreshes the pages' list of
 * windows and emits the created event.
 */
#include "core/windows/window_create.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/application/plugin_routing.hpp"
#include "core/scope/access_scopes.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::core {

// The two closures hold their own copy of the manager and read windows and scopes when called. A
// window opened after the source was built is therefore still included in the list.
WindowEventSource window_event_source(const WindowHandle& window) {
    const SharedCoreManager manager = window.manager();
    return WindowEventSource{
        .label = window.label(),
        .listeners = window.page_listeners(),
        .emit_function_name = manager->listeners()->emit_function_name(),
        .windows =
            [manager] {
                std::vector<PageWindow> windows;
                for (const auto& entry : manager->windows_snapshot()) {
                    windows.push_back(entry.page_window());
                }
                return windows;
            },
        .scopes =
            [manager] {
                // The lookup is by type, so AccessScopes must already be in the manager's state;
                // build_application puts it there before the first window.
                const auto& scopes = manager->state()->state<AccessScopes>();
                return DropScopes{scopes.fs, scopes.asset_protocol};
            },
    };
}

// The order matters: listeners are in place before the manager lists the window, and the created
// notice is queued after that, so whoever reacts to the notice finds the window in the table. A
// slot comes from create_window; start-up passes none.
WindowHandle attach_window(CoreManager& manager, const ApplicationHandle& app, const runtime::CreatedWindow& created,
                           std::optional<WindowSlot> slot) {
    WindowHandle handle(created, clone_application_handle(app));

    // The handlers hold their own copy of the window; they run on the loop
    // thread, one event at a time.
    handle.dispatcher().add_window_listener([window = clone_window_handle(handle)](const runtime::WindowStateEvent& event) {
        // A failed emit is dropped: the next event is handled as usual.
        (void)window_event_to_page_event(window_event_source(window), event);
        // Application handlers run after the page event, in their stored order, and whether or not
        // the emit succeeded.
        if (const auto& handlers = window.manager()->window_event_handlers()) {
            for (const auto& handler : *handlers) {
                handler(window, event);
            }
        }
    });
    // Translates the numeric item id into the text id that handlers expect. If 7 maps to "open",
    // handlers get "open" while the page event is given 7 and the id table. A window without a
    // menu table, or an id missing from it, produces neither.
    handle.dispatcher().add_menu_listener([window = clone_window_handle(handle)](std::uint16_t item_id) {
        if (!window.menu_ids()) {
            return;
        }
        std::string text_id;
        {
            // The text is copied out so that the lock ends with this block. Handlers then run
            // without it, and one that takes the same mutex does not block on its own caller.
            std::lock_guard lock(window.menu_ids()->mutex);
            const auto found = window.menu_ids()->ids.find(item_id);
            if (found == window.menu_ids()->ids.end()) {
                return;
            }
            text_id = found->second;
        }
        (void)menu_event_to_page_event(window_event_source(window), *window.menu_ids(), item_id);
        if (const auto& handlers = window.manager()->menu_event_handlers()) {
            for (const auto& handler : *handlers) {
                handler(window, text_id);
            }
        }
    });

    // The reservation is handed over together with the window, so the place counted for the
    // pending window passes to the open one.
    if (slot) {
        manager.replace_window(clone_window_handle(handle), std::move(*slot));
    } else {
        manager.replace_window(clone_window_handle(handle));
    }

    (void)runtime::deliver_loop_message(
        handle.dispatcher().context(),
        runtime::LoopMessage(runtime::LoopMessage::Job{[window = clone_window_handle(handle)]() mutable {
            notify_window_created(window, *window.manager());
        }}));
    return handle;
}

std::string too_many_windows_text(std::size_t most) {
    return fmt::format("at most {} windows may be open at once", most);
}

// Moves the window, webview and label parts out of the builder first; app, reach and
// make_ipc_handler stay in it for the later steps. Up to the runtime's create call, a failure
// returns with no window made.
std::expected<WindowHandle, CoreError> create_window(WindowBuilder builder) {
    const SharedCoreManager manager = builder.app.manager();
    auto request =
        runtime::new_window_request(std::move(builder.window), std::move(builder.webview), std::move(builder.label));
    if (!request) {
        return std::unexpected(CoreError(CoreError::Runtime{request.error()}));
    }
    request->navigation_handler = std::move(builder.navigation_handler);
    request->response_hook = std::move(builder.response_hook);
    request->plain_http_schemes = manager->settings()->securityPolicy.plainHttpOrigin;

    // Each window has web and network processes of their own: a page that
    // opens windows without end would take the machine's memory. The slot is
    // counted with the open windows under the table's lock, so calls made at
    // once cannot pass the bound together.
    const std::size_t most = manager->settings()->limits.maxWindows;
    // Reserved before the costly preparation. On an early return the slot is still in this local
    // and is destroyed with it; on success attach_window takes it over.
    auto slot = manager->reserve_window_slot(most);
    if (!slot) {
        return std::unexpected(CoreError(CoreError::Runtime{runtime::RuntimeError(
            runtime::RuntimeError::CreateWebview{base::BoxedError(too_many_windows_text(most))})}));
    }
    // Read before this window is added to the table, and copied into a vector because
    // prepare_window_request is given one here and at start-up.
    const auto labels_now = manager->window_labels();
    const std::vector<std::string> labels(labels_now.begin(), labels_now.end());
    auto prepared =
        prepare_window_request(*manager, builder.app, std::move(*request), labels, builder.make_ipc_handler);
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    namespace tk = platform::toolkit;
    // Uses the same CreateWebview kind as the window limit above, so a caller meets one kind of
    // error for these refusals and the text tells them apart.
    const auto refused = [](std::string text) {
        return std::unexpected(
            CoreError(CoreError::Runtime{runtime::RuntimeError(runtime::RuntimeError::CreateWebview{base::BoxedError(std::move(text))})}));
    };
    // Sizes are checked on the prepared request, since that is what the runtime receives. They
    // count bytes, not characters: a URL of exactly kMaxWebviewUrlBytes passes and one byte more
    // is refused. A request without a user agent skips the second check.
    if (prepared->url.size() > tk::kMaxWebviewUrlBytes) {
        return refused(fmt::format("the URL has {} bytes, and a window takes at most {}", prepared->url.size(),
                                   tk::kMaxWebviewUrlBytes));
    }
    if (const auto& agent = prepared->webview.user_agent; agent && agent->size() > tk::kMaxUserAgentBytes) {
        return refused(fmt::format("the user agent has {} bytes, and a window takes at most {}", agent->size(),
                                   tk::kMaxUserAgentBytes));
    }

    // The builder holds either a Runtime pointer or another way to reach the loop. The choice is
    // made at compile time for each alternative, so each branch needs to compile for its own type
    // alone, and one visit moves the request once.
    auto created = std::visit(
        [&](auto& reach) -> std::expected<runtime::CreatedWindow, runtime::RuntimeError> {
            if constexpr (std::is_same_v<std::decay_t<decltype(reach)>, runtime::Runtime*>) {
                return runtime::create_window_on_loop_thread(*reach, std::move(*prepared));
            } else {
                return runtime::create_window_from_handle(reach, std::move(*prepared));
            }
        },
        builder.reach);
    if (!created) {
        return std::unexpected(CoreError(CoreError::Runtime{created.error()}));
    }

    // From here on the window is attached, and an error returned by the steps below does not take
    // it away again.
    WindowHandle handle = attach_window(*manager, builder.app, *created, std::move(*slot));

    // Read again after attaching, so the new label is in the list. Labels "main" and "help" reach
    // the page as ["main","help"], which the script maps to [{label: "main"}, {label: "help"}].
    base::Json list = base::Json::array();
    for (const auto& label : manager->window_labels()) {
        list.push_back(label);
    }
    const std::string refresh = "window.__ZAVIK_METADATA__.__windows = " + base::to_script_json(list) +
                                ".map(function (label) { return { label: label } })";
    if (auto refreshed = run_script_in_all_windows(*manager, refresh); !refreshed) {
        return std::unexpected(std::move(refreshed.error()));
    }

    std::vector<PageWindow> windows;
    for (const auto& entry : manager->windows_snapshot()) {
        windows.push_back(entry.page_window());
    }
    const EmitTargets targets{manager->listeners()->emit_function_name(), windows};
    // error() may be read only when emitted holds no value, so the test for failure has to stand
    // before is_room_refusal.
    if (auto emitted = emit_to_others(targets, handle.label(), kWindowCreatedEvent, std::nullopt,
                                      emit_payload_window_created(handle.label()));
        !emitted && !is_room_refusal(emitted.error())) {
        return std::unexpected(std::move(emitted.error()));
    }
    // The window exists whatever the pages heard of it: a page whose share
    // is full misses the notice, and the call still answers the window.
    return handle;
}

}  // namespace zavik::core
