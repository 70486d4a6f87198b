#include "core/endpoints/clipboard.hpp"

namespace zavik::core::endpoints::clipboard {

std::expected<base::Json, ChainedError> clipboard_cmd_run(const Cmd& cmd, runtime::ClipboardCell& cell) {
    if (const auto* write = std::get_if<WriteText>(&cmd)) {
        auto written = runtime::clipboard_write_text(cell, write->text);
        if (!written) return std::unexpected(runtime_error_to_chained_error(written.error()));
        return base::Json();
    }
    auto text = runtime::clipboard_read_text(cell);
    if (!text) return std::unexpected(runtime_error_to_chained_error(text.error()));
    return base::Json(text->value_or(std::string()));
}

}  // namespace zavik::core::endpoints::clipboard
