#pragma once
// core/bridge: page calls in: the IPC entry, the call message, module dispatch.
// Uses errors, paths, pages, application, scope, protocols, endpoints.
//
// Where every posted page message enters the core: decoding, the invoke-key
// check, local or remote page, the remote-access rule, and routing to the
// page-load hooks, a built-in module, a plugin or the application handler.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/held_buffer.hpp"
#include "core/errors/core_error.hpp"
#include "core/bridge/invoke_payload.hpp"
#include "core/application/manager.hpp"
#include "runtime/window_creation.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

inline constexpr std::string_view kInitializedCommand = "__initialized";
inline constexpr std::string_view kNotAllowedByScope = "Not allowed by the scope";

// Decodes the posted text and hands it to window_on_message. A text that is
// not a call message runs "console.error(<text as JSON>)" in the page; no
// callback fires.
// The message's room: what its reading took in the page's share (none: the
// door takes it). The door admits the message and its answer's least room
// in the page's share before the call runs; a call refused there is
// answered with the budget's text through its error function (its ids are
// read without building its tree), or told on the console when its ids
// cannot be read. So is a call that memory fails while it is read. The
// answers go as page notices (core/pages/page_notices.hpp): each costs a
// fixed few steps, and none is lost while its page runs no scripts.
void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window, std::string message);
void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window,
                        base::Held<std::string> message);

// The routing of one decoded call. InvokeKey failures write their line to
// `diagnostics` and answer nothing.
std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics);
// The same, with the room the call's answer was admitted with.
std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics, base::Reservation answer);
std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload);

// Whether the page URL has the app URL's scheme, host and port.
bool is_local_page(const base::Url& page_url, const base::Url& app_url);

// The IPC handler of a request made by hand.
runtime::IpcHandler make_ipc_handler(ApplicationHandle app);
// The same, for a webview that reads each message into its page's room
// and hands it on with that room: what window preparation puts into every
// request. A message it could not read (no room, past the message bound,
// not convertible) is refused through its error function by the ids that
// its two ends show, with its reason; one whose ends show none is told on
// the page's console.
runtime::HeldIpcHandler make_held_ipc_handler(ApplicationHandle app);

}  // namespace zavik::core
