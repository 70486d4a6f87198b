#pragma once
// UTF-8 well-formedness, shared by the JSON reader and writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zavik::base {

// Length of the well-formed UTF-8 sequence that starts at s[i] with a byte of
// 0x80 or above, or 0 when there is none (overlong forms, surrogates and code
// points above U+10FFFF included).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    const unsigned b = at(0);
    if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
    if (b == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (b == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (b == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (b == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
}

// Length of the longest well-formed UTF-8 prefix of `s`. ASCII runs are
// checked eight bytes at a time.
inline std::size_t utf8_valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(s, i);
        if (length == 0) return i;
        i += length;
    }
    return i;
}

}  // namespace zavik::base
