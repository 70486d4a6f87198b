/*
 * Reads the name one UTF-8 code point at a time and refuses it at the first one that fits no
 * accepted group.
 */
#include "base/name_rule.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zavik::base {

bool is_valid_name(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
        // ill-formed.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (c == '-' || c == '/' || c == ':' || c == '_') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

}  // namespace zavik::base
