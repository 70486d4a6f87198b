#pragma once
// Percent-encode sets of the URL Standard and the byte-level helpers that the
// URL parser and the form codec share.
#include <string>
#include <string_view>

namespace zavik::base {

// The sets of the URL Standard; each comment names the set it extends.
enum class PercentEncodeSet {
    C0Control,     // C0 controls and every byte above 0x7E
    Fragment,      // C0Control + space " < > `
    Query,         // C0Control + space " # < >
    SpecialQuery,  // Query + '
    Path,          // Query + ? ` { }
    Userinfo,      // Path + / : ; = @ [ \ ] ^ |
    Component,     // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~
};

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);
// Appends `text` to `out`, each byte of `set` as "%XX" (upper-case hex).
// Input is UTF-8, so encoding byte by byte is UTF-8 percent-encoding.
void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD, as a decoder
// without a BOM would give it.
std::string utf8_sanitize(std::string_view text);
bool is_ascii_hex_digit(char c);

}  // namespace zavik::base
