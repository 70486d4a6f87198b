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
void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window, std::string message);

// The routing of one decoded call. InvokeKey failures write their line to
// `diagnostics` and answer nothing.
std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics);
std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload);

// Whether the page URL has the app URL's scheme, host and port.
bool is_local_page(const base::Url& page_url, const base::Url& app_url);

// The IPC handler that window preparation puts into every request.
runtime::IpcHandler make_ipc_handler(ApplicationHandle app);

}  // namespace zavik::core
