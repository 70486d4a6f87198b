#pragma once
// The window module's run: further windows from a page's window settings,
// and every window operation on the calling window or on one named by label.
#include <expected>

#include "base/json.hpp"
#include "config/window_config.hpp"
#include "core/application/manager.hpp"
#include "core/endpoints/window_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "core/errors/core_error.hpp"
#include "core/windows/window_create.hpp"

namespace zavik::core::endpoints::window {

// The creation record of a page's new window: its settings as the page gave
// them, built through the loop of the calling window's application.
WindowBuilder window_request_from_page_config(config::WindowConfig options, const WindowHandle& caller,
                                              IpcHandlerMaker make_ipc_handler);

// The window named by a non-empty label, else the calling window;
// WebviewNotFound for a label no window has.
std::expected<WindowHandle, CoreError> manage_target(const std::optional<std::string>& label,
                                                     const WindowHandle& caller);

// One operation on one window: the getter's JSON value, or null.
std::expected<base::Json, ChainedError> run_window_manager_cmd(const WindowManagerCmd& cmd,
                                                               const WindowHandle& window);

// The module's command for the calling window: createWebview answers null,
// manage the answer of its operation. `make_ipc_handler`: the page-call entry
// of the windows it creates.
std::expected<base::Json, ChainedError> window_cmd_run(Cmd command, const WindowHandle& caller,
                                                       const IpcHandlerMaker& make_ipc_handler);

}  // namespace zavik::core::endpoints::window
