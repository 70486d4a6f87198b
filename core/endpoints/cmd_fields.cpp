/*
 * Decodes the field types that several command modules share; a failure of the base decoder is
 * handed on, and some helpers add limits of their own.
 */
#include "core/endpoints/cmd_fields.hpp"

#include <fmt/format.h>

namespace zavik::core::endpoints {

Decoded<std::filesystem::path> decode_path(const Json& value) {
    auto text = base::decode_path_text(value);
    if (!text) return base::fail(std::move(text.error()));
    return std::filesystem::path(std::move(*text));
}

Decoded<std::filesystem::path> decode_traversal_free_path(const Json& value) {
    auto path = decode_path(value);
    if (!path) return path;
    for (const auto& part : *path) {
        // Whole parts are compared, so `a..b` passes, while `a/../b` is refused even though it
        // ends up inside its start folder.
        if (part == "..") return base::fail(base::custom_error("cannot traverse directory, rewrite the path without the use of `../`"));
    }
    return path;
}

Decoded<BaseDirectoryCode> decode_base_directory(const Json& value) {
    auto code = base::decode_u16(value);
    if (!code) return code;
    // A page cannot send 0, which stands for none in the program; 25 passes and 26 is refused.
    if (*code < 1 || *code > 25) {
        return base::fail(base::invalid_value(
            std::to_string(*code),
            "one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25"));
    }
    return code;
}

Status decode_unit_command(const base::Tagged& tagged) {
    // No field names are listed, and the callback accepts whatever it is given.
    static constexpr base::RecordLayout layout{"unit variant", {}};
    return base::decode_record(tagged.context, tagged.content, layout, [](std::size_t, const Json&, DecodeContext) { return base::ok(); });
}

Decoded<std::uint64_t> decode_callback_fn(const Json& value) { return base::decode_u64(value); }

}  // namespace zavik::core::endpoints
