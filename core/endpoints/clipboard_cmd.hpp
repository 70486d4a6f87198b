#pragma once
// The clipboard module's commands: adjacently tagged by "cmd" and "data".
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/decode.hpp"

namespace zavik::core::endpoints::clipboard {

struct WriteText {
    std::string text;
    // A text past the clipboard's bound is not copied out of the call: only
    // its size is kept, for the refusal.
    std::optional<std::size_t> refused_bytes;
    bool operator==(const WriteText&) const = default;
};
struct ReadText {
    bool operator==(const ReadText&) const = default;
};

using Cmd = std::variant<WriteText, ReadText>;

base::Decoded<Cmd> decode_clipboard_cmd(const base::Json& value);
base::Decoded<Cmd> decode_clipboard_cmd_buffered(const base::Json& value);
base::Decoded<Cmd> decode_clipboard_cmd(base::DecodeContext ctx, const base::Json& value);

}  // namespace zavik::core::endpoints::clipboard
