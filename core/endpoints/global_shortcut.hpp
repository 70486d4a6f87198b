#pragma once
// The global-shortcut module's run: system-wide shortcuts registered for a
// page, whose callback gets the accelerator text as the page wrote it.
#include <expected>
#include <string>

#include "base/json.hpp"
#include "core/application/manager.hpp"
#include "core/pages/reply.hpp"
#include "core/endpoints/global_shortcut_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "runtime/shortcut_registry.hpp"

namespace zavik::core::endpoints::global_shortcut {

// What runs on the loop thread when the keys fire: the page's callback in the
// registering window, called with the accelerator text.
runtime::ShortcutHandler shortcut_handler(WindowHandle window, std::string accelerator, CallbackFn handler);

// Registers the accelerator for the window's page callback.
std::expected<void, ChainedError> register_page_shortcut(const WindowHandle& window, std::string_view accelerator,
                                                         CallbackFn handler);

// "isRegistered" answers a boolean, the other commands null.
std::expected<base::Json, ChainedError> global_shortcut_cmd_run(const Cmd& command, const WindowHandle& caller);

}  // namespace zavik::core::endpoints::global_shortcut
