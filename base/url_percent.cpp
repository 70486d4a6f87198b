/*
 * Converts between raw bytes and their percent-encoded or form-encoded text, and repairs malformed
 * UTF-8. Encoding goes byte by byte, with a set deciding which bytes are escaped. The form
 * functions build on the same pieces: writing repairs the text before escaping it, and reading
 * splits the text before decoding it and repairs the result. No state is kept between calls.
 */
#include "base/url_percent.hpp"


#include "base/url.hpp"

namespace zavik::base {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Returns -1 for a character that is not a hex digit, so callers test the sign before using the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_escape(std::string& out, unsigned char byte) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// At text[i]: how many bytes form one code point, or (when `valid` is false)
// how many bytes one U+FFFD replaces: the lead and the continuation bytes
// that could still have completed it, as the Encoding Standard decodes.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

// The length is at least 1 even for bad input, so a caller that advances by it always makes
// progress. `i` must lie inside the text.
Utf8Step utf8_step(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return {1, true};
    std::size_t needed;
    // The range allowed for the next byte. Some lead bytes narrow it for the first continuation
    // byte only, and the loop then restores it.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) lower = 0xA0;  // overlong
        if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;  // overlong
        if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        // A stray continuation byte, or a lead byte that cannot begin a valid sequence.
        return {1, false};
    }
    std::size_t k = 1;
    for (; k <= needed; ++k) {
        if (i + k >= text.size()) return {k, false};
        unsigned char b = byte(i + k);
        // The offending byte is not counted, so it is read again as a possible lead: E2 82 41
        // gives one replacement for two bytes and then "A".
        if (b < lower || b > upper) return {k, false};
        lower = 0x80;
        upper = 0xBF;
    }
    return {k, true};
}

}  // namespace

bool is_ascii_hex_digit(char c) { return hex_value(c) >= 0; }

// Most sets extend another one by recursion, so a character added to Query also enters
// SpecialQuery, Path, Userinfo, Component and FormUrlencoded. Fragment stands apart: it escapes
// '`' but not '#'.
bool in_percent_encode_set(unsigned char b, PercentEncodeSet set) {
    using S = PercentEncodeSet;
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
    case S::C0Control:
        return false;
    case S::Fragment:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case S::Query:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case S::SpecialQuery:
        return in_percent_encode_set(b, S::Query) || b == '\'';
    case S::Path:
        return in_percent_encode_set(b, S::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case S::Userinfo:
        // The range '[' to '^' covers '[', '\', ']' and '^'.
        return in_percent_encode_set(b, S::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
               b == '@' || (b >= '[' && b <= '^') || b == '|';
    case S::Component:
        // The range '$' to '&' brings in '%'. The smaller sets leave '%' alone, so text encoded
        // with them keeps its existing escapes.
        return in_percent_encode_set(b, S::Userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case S::FormUrlencoded:
        return in_percent_encode_set(b, S::Component) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
    }
    return true;
}

void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (in_percent_encode_set(b, set))
            append_escape(out, b);
        else
            out += c;
    }
}

// Valid text comes back unchanged. A replacement takes three bytes, so the result can outgrow the
// reserved size.
std::string utf8_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [length, valid] = utf8_step(text, i);
        if (valid)
            out.append(text.substr(i, length));
        else
            out += "\xEF\xBF\xBD";
        i += length;
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the digits, so decoded output is not decoded again: "%2541" becomes "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// '%' is escaped too, so text that is already encoded gets encoded twice: "%41" becomes "%2541".
// Malformed UTF-8 is not repaired but escaped byte by byte.
std::string percent_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved)
            out += c;
        else
            append_escape(out, b);
    }
    return out;
}

namespace {

void form_encode_append(std::string& out, std::string_view text) {
    for (char c : utf8_sanitize(text)) {
        auto b = static_cast<unsigned char>(c);
        // Has to come before the set test, because the set contains the space and would give
        // "%20". A real '+' becomes "%2B", so the two stay distinct: "a b+c" gives "a+b%2Bc".
        if (b == ' ')
            out += '+';
        else if (in_percent_encode_set(b, PercentEncodeSet::FormUrlencoded))
            append_escape(out, b);
        else
            out += c;
    }
}

std::string form_decode(std::string_view text) {
    std::string plus_replaced(text);
    // Must run before the percent-decoding, or a '+' that came from "%2B" would turn into a space.
    for (char& c : plus_replaced)
        if (c == '+') c = ' ';
    return utf8_sanitize(percent_decode(plus_replaced));
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // A pair writes at least its '=', so `out` is non-empty after the first one even when name
        // and value are both empty.
        if (!out.empty()) out += '&';
        form_encode_append(out, name);
        out += '=';
        form_encode_append(out, value);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view sequence = text.substr(0, amp);
        // Without a further '&' the rest becomes empty, which ends the loop.
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Skips the gaps left by doubled, leading or trailing '&'.
        if (sequence.empty()) continue;
        // Splits at the first '=' only, so "a=b=c" has the value "b=c", and a name without '='
        // gets an empty value. Decoding comes after the split, so an escaped '&' or '=' stays part
        // of the data.
        std::size_t eq = sequence.find('=');
        std::string_view name = sequence.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
        pairs.emplace_back(form_decode(name), form_decode(value));
    }
    return pairs;
}

}  // namespace zavik::base
