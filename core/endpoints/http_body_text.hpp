#pragma once
// Response bodies as text, the way the Encoding Standard decodes them: the
// charset of the content type, looked up by its standard label (UTF-8 when
// there is none or it is unknown), a byte-order mark winning over both, and
// U+FFFD for malformed sequences.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/held_buffer.hpp"

namespace zavik::core::endpoints::http {

// The "charset" parameter of a content-type value; none when the value is
// not visible ASCII, not a valid media type or has no charset.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The body decoded to UTF-8 text.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);
// The same, keeping the body's own buffer when it is well-formed UTF-8.
std::string decode_body_text(std::string&& body, std::optional<std::string_view> content_type);

// The same text, made in a buffer whose room is admitted in `account`
// before it is allocated: the text's size is counted first, piece by
// piece, so that the buffer is made once at exactly its size, beside the
// body. Well-formed UTF-8 keeps the body's buffer and takes no room (the
// body's own room covers it). Refused with the budget's text (or
// base::kOutOfMemoryText), the body left as it was.
std::expected<base::Held<std::string>, std::string> decode_body_text_held(std::string& body,
                                                                          std::optional<std::string_view> content_type,
                                                                          const base::Account& account);

}  // namespace zavik::core::endpoints::http
