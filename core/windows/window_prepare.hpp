#pragma once
// Window preparation: turns a window request into one the runtime can build,
// with its page URL, the page scripts, the "zavik" and "asset" schemes, the
// IPC handler, the data folder and the navigation guard.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "config/settings.hpp"
#include "core/errors/core_error.hpp"
#include "core/application/manager.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

inline constexpr std::string_view kDataUrlRefused =
    "data URLs are not supported without the `window-data-url` feature.";

// The page address of a window URL: an external URL unchanged, the app path
// "index.html" the app URL itself, any other app path resolved against it.
std::expected<base::Url, CoreError> resolve_window_url(const config::WindowUrl& url, const base::Url& app_url);

// What the app and asset schemes send as "Access-Control-Allow-Origin":
// "null" for data URLs, scheme, host and explicit port for http(s), and the
// custom scheme's local origin for any other scheme.
std::string window_origin(const base::Url& page_url, bool plain_http, std::string_view os_name);

// Wraps a scheme handler registered on the application so that it is called
// with the application's handle.
runtime::SchemeHandler wrap_scheme_handler(ApplicationHandle app, std::shared_ptr<UriSchemeProtocol> protocol);

// Answers the earlier handler's answer, or allows the navigation.
runtime::NavigationHandler guard_navigation(std::optional<runtime::NavigationHandler> previous);

// The IPC handler of a window: the bridge's page-call entry, which stands
// above the windows; whoever makes windows hands it in.
// Makes the page-call entry of a window (core::make_held_ipc_handler).
using IpcHandlerMaker = std::function<runtime::HeldIpcHandler(ApplicationHandle app)>;

// `window_labels`: the windows that exist or are created together.
std::expected<runtime::WindowRequest, CoreError> prepare_window_request(const CoreManager& manager,
                                                                       const ApplicationHandle& app,
                                                                       runtime::WindowRequest request,
                                                                       const std::vector<std::string>& window_labels,
                                                                       const IpcHandlerMaker& make_ipc_handler);

}  // namespace zavik::core
