#pragma once
// The clipboard module's commands: adjacently tagged by "cmd" and "data".
#include <string>
#include <variant>

#include "base/decode.hpp"

namespace zavik::core::endpoints::clipboard {

struct WriteText {
    std::string text;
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
