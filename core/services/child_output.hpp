#pragma once
// How a child's output bytes become text: with an encoding, its own
// byte-order mark dropped and malformed sequences as U+FFFD; without one,
// strict UTF-8 whose failure is reported with the UTF-8 error's text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/text_encoding.hpp"

namespace zavik::core::services {

std::expected<std::string, base::Utf8Error> decode_child_output(std::string_view bytes,
                                                                const std::optional<base::TextEncoding>& encoding);

}  // namespace zavik::core::services
