/*
 * Turns a run of child output bytes into an owned string, with or without a chosen encoding.
 */
#include "core/services/child_output.hpp"

namespace zavik::core::services {

std::expected<std::string, base::Utf8Error> decode_child_output(std::string_view bytes,
                                                                const std::optional<base::TextEncoding>& encoding) {
    // Without an encoding, valid bytes are copied unchanged, so a leading UTF-8 byte-order mark
    // stays in the text.
    if (encoding) return encoding->decode_without_bom(bytes);
    if (auto checked = base::check_utf8(bytes); !checked) return std::unexpected(checked.error());
    return std::string(bytes);
}

}  // namespace zavik::core::services
