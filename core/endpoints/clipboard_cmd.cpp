/*
 * Turns a page's JSON call into a clipboard command, checking a text's size before copying it, so
 * that an oversized one costs only a number.
 */
#include "core/endpoints/clipboard_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"
#include "runtime/clipboard.hpp"

namespace zavik::core::endpoints::clipboard {
namespace {

// The order matters: the decoder below takes index 0 as the write and index 1 as the read.
constexpr std::string_view kNames[] = {"writeText", "readText"};
constexpr base::AdjacentTag kTag{"cmd", "data", "adjacently tagged enum Cmd", kNames};

}  // namespace

Decoded<Cmd> decode_clipboard_cmd(DecodeContext ctx, const Json& value) {
    Cmd out;
    auto r = base::decode_adjacently_tagged(ctx, value, kTag, [&](std::size_t variant, const Json* data, DecodeContext) -> Status {
        if (variant == 1) {
            out = ReadText{};
            return base::decode_no_content(data, "unit variant Cmd::ReadText");
        }
        if (data == nullptr) return base::fail(base::missing_content(kTag));
        WriteText write;
        // An oversized text still decodes successfully, with `text` left empty and its size set;
        // the refusal comes when the command is run. Anything but a string goes on to
        // decode_string.
        if (data->is_string() && !runtime::clipboard_text_fits(data->get_ref<const std::string&>().size())) {
            write.refused_bytes = data->get_ref<const std::string&>().size();
        } else if (auto s = assign(write.text, base::decode_string(*data)); !s) {
            return s;
        }
        out = std::move(write);
        return base::ok();
    });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Cmd> decode_clipboard_cmd(const Json& value) { return decode_clipboard_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_clipboard_cmd_buffered(const Json& value) { return decode_clipboard_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::clipboard
