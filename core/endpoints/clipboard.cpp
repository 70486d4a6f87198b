/*
 * Carries out one decoded clipboard command and turns its outcome into either a JSON reply or a
 * chained error for the page.
 */
#include "core/endpoints/clipboard.hpp"

namespace zavik::core::endpoints::clipboard {

std::expected<base::Json, ChainedError> clipboard_cmd_run(Cmd& cmd, runtime::ClipboardCell& cell) {
    if (auto* write = std::get_if<WriteText>(&cmd)) {
        // The text is empty when the decoder kept only a size, so this has to come before the
        // write.
        if (write->refused_bytes) {
            return std::unexpected(runtime_error_to_chained_error(runtime::clipboard_text_too_large(*write->refused_bytes)));
        }
        auto written = runtime::clipboard_write_text(cell, std::move(write->text));
        if (!written) return std::unexpected(runtime_error_to_chained_error(written.error()));
        return base::Json();
    }
    auto text = runtime::clipboard_read_text(cell);
    if (!text) return std::unexpected(runtime_error_to_chained_error(text.error()));
    return base::Json(text->value_or(std::string()));
}

}  // namespace zavik::core::endpoints::clipboard
