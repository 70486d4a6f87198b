#pragma once
// The dialog module's run: file, folder and save dialogs whose picks are
// granted on both file-system scopes before the page learns of them, and
// message boxes that answer a boolean.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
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
    // Page dialogs open at once across the client; one more is refused with
    // "at most N dialogs may be open at once".
    std::size_t max_open_dialogs = std::numeric_limits<std::size_t>::max();
    // Runs the last steps of an answer (grants, the page's answer) away from
    // the loop thread, where the dialog answers; empty runs them in place.
    std::function<void(std::move_only_function<void()>)> off_loop;
    // Keeps what the references above point to alive until the answer.
    std::shared_ptr<const void> keep_alive;
};

using DialogAnswer = std::expected<base::Json, ChainedError>;

// Shows the dialog and returns at once; `done` gets the page's answer once
// the user has closed it. A dialog that cannot be shown (the window has
// closed, the loop has ended) or a request past a bound is answered with its
// text, so the page's call never waits for ever.
void dialog_cmd_start(Cmd cmd, DialogContext context, std::move_only_function<void(DialogAnswer)> done);

// The same, waiting on the calling thread (never the loop thread) for the answer.
DialogAnswer dialog_cmd_run(Cmd cmd, const DialogContext& context);

}  // namespace zavik::core::endpoints::dialog
