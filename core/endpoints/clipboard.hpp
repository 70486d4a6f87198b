#pragma once
// The clipboard module's run, through the runtime's clipboard on the
// calling worker; failures reach the page as the clipboard's own text.
#include <expected>

#include "base/json.hpp"
#include "core/endpoints/clipboard_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "runtime/clipboard.hpp"

namespace zavik::core::endpoints::clipboard {

// A text to write is moved out of `cmd` to the clipboard.
std::expected<base::Json, ChainedError> clipboard_cmd_run(Cmd& cmd, runtime::ClipboardCell& cell);

}  // namespace zavik::core::endpoints::clipboard
