#pragma once
// The dialog module's run: file, folder and save dialogs whose picks are
// granted on both file-system scopes before the page learns of them, and
// message boxes that answer a boolean.
#include <expected>
#include <string_view>

#include "base/json.hpp"
#include "core/endpoints/dialog_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "core/scope/fs_scope.hpp"
#include "runtime/window_dispatcher.hpp"

namespace zavik::core::endpoints::dialog {

struct DialogContext {
    // The calling window: the dialog's owner, and the way to its loop.
    const runtime::WindowDispatcher& window;
    const FsAccessScope& fs_scope;
    const FsAccessScope& asset_scope;
    // The caption of a message box that names none.
    std::string_view package_name;
};

// Blocks until the user closes the dialog. A dialog that cannot be shown
// (the window has closed, the loop has ended) fails with the runtime's text,
// so the page's call never waits for ever.
std::expected<base::Json, ChainedError> dialog_cmd_run(Cmd cmd, const DialogContext& context);

}  // namespace zavik::core::endpoints::dialog
