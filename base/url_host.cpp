/*
 * Turns the host part of a URL into its canonical text or a UrlError. A leading "[" selects IPv6
 * for both kinds of host, while an opaque host is only checked and percent-encoded. Other input is
 * percent-decoded, repaired to UTF-8, converted to ASCII label by label, checked for forbidden
 * characters and, if its last label looks numeric, parsed as IPv4. That order matters, because the
 * later checks must see the characters that decoding and IDNA produce.
 */
#include "base/url_host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/url_percent.hpp"

namespace zavik::base {

namespace {

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// '%' is refused here but allowed in an opaque host: a domain has been decoded by this point, so a
// '%' that is left no longer starts an escape.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
    // Pieces that are not written stay zero, which the "::" handling at the end relies on.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    // Index of the first piece after "::". While it is unset no "::" has been seen, so it also
    // detects a second one.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
    // The end of input reads as -1, which equals no byte, so the comparisons below need no bounds
    // checks of their own.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    auto hex = [](int c) { return c >= 0 && is_ascii_hex_digit(static_cast<char>(c)); };
    auto hex_value = [](int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };

    // A leading ':' must be doubled. The increment skips piece 0, which stays zero, so "::" stands
    // for at least one zero piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return fail;
        // The piece before has consumed its own ':', so one found here is the second half of "::".
        if (at(p) == ':') {
            if (compress) return fail;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // The digits just read as hex belong to a decimal number, so step back and read them
            // again. The four bytes fill two pieces, hence the limit of 6 on piece_index.
            p -= length;
            if (piece_index > 6) return fail;
            std::size_t numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (!(at(p) >= '0' && at(p) <= '9')) return fail;
                while (at(p) >= '0' && at(p) <= '9') {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail;  // a leading zero
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return fail;
                    ++p;
                }
                // Two bytes share a piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return fail;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // "1:" fails here, while in "1::" the second ':' is still left for the next round.
            if (at(p) == -1) return fail;
        } else if (at(p) != -1) {
            return fail;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces written after "::" to the end, last one first. For "1::2", compress is
        // 2 and piece_index is 3, so a single swap exchanges address[2] with address[7] and the
        // zeros fill the gap.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return fail;
    }
    return address;
}

// The search starts from a length of 1, so a lone zero piece is written as "0". A start of 8
// matches no index and means that nothing is shortened.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // Past index 0 the previous piece has already written its ':', so one more completes
            // the pair: 1:0:0:0:0:0:0:1 gives "[1::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- IPv4 ----

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values are clamped above 2^32 so that a long part cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" has no digits left to refuse and counts as 0. A lone "0" stays decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && is_ascii_hex_digit(c))
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            return std::nullopt;
        // Refuses 8 and 9 in an octal part, so "08" is not a number.
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

// The result has at least one element, so callers may use back(). "1.2." gives "1", "2" and an
// empty part. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t dot = input.find('.');
        parts.push_back(input.substr(0, dot));
        if (dot == std::string_view::npos) break;
        input.remove_prefix(dot + 1);
    }
    return parts;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && c >= '0' && c <= '9';
    return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected(UrlError::InvalidIpv4Address);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
    // The last part fills the bytes the others leave. With two parts the limit is 1 << 24, so
    // "1.256" is accepted and becomes 1.0.1.0. The check for more than four parts keeps this shift
    // count positive.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::unexpected(UrlError::InvalidIpv4Address);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// ---- domains ----

bool starts_with_ace_prefix(std::string_view label) {
    // Case is ignored because the label has not been lower-cased yet.
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// The string comes from libidn2, so it has to go back through the library's own free function.
struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII, non-transitional. Labels are handled one at a time so that
// plain ASCII labels get only the lower-casing that UTS #46 gives them and
// skip libidn2's IDNA2008 checks (hyphens, lengths) that the URL Standard
// turns off; only labels with non-ASCII text or an ACE prefix go to libidn2.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string out;
    std::size_t start = 0;
    // Appends the ASCII form of one label to `out`; false means that libidn2 gave no result. An
    // empty label adds nothing, so "a..b" keeps both dots.
    auto flush = [&](std::string_view label) -> bool {
        bool ascii = true;
        for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii && !starts_with_ace_prefix(label)) {
            for (char c : label) out += ascii_lower(c);
            return true;
        }
        std::string input(label);
        char* raw = nullptr;
        int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
        // Takes ownership before rc is examined, so a buffer is released on the failure path too.
        std::unique_ptr<char, Idn2Free> result(raw);
        if (rc != IDN2_OK || !result) return false;
        out += result.get();
        return true;
    };
    // U+002E and the three dots that UTS #46 maps to it separate labels.
    static constexpr std::string_view kDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    for (std::size_t i = 0; i <= domain.size();) {
        std::size_t separator_length = 0;
        // The end of the text acts as a separator, so that the last label is flushed as well.
        if (i == domain.size() || domain[i] == '.') {
            separator_length = 1;
        } else {
            for (auto dot : kDots)
                if (domain.substr(i, dot.size()) == dot) separator_length = dot.size();
        }
        if (separator_length == 0) {
            ++i;
            continue;
        }
        if (!flush(domain.substr(start, i - start))) return std::unexpected(UrlError::IdnaError);
        if (i == domain.size()) break;
        out += '.';
        i += separator_length;
        start = i;
    }
    // An empty domain is an error, but a lone "." leaves "." in `out` and gets past this test.
    if (out.empty()) return std::unexpected(UrlError::IdnaError);
    return out;
}

}  // namespace

std::expected<std::string, UrlError> parse_url_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // Also stops a lone "[", so the text below has at least two characters and size() - 2
        // cannot wrap around.
        if (input.back() != ']') return std::unexpected(UrlError::InvalidIpv6Address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return serialize_ipv6(*address);
    }
    if (is_opaque) {
        for (char c : input)
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
                return std::unexpected(UrlError::InvalidDomainCharacter);
        std::string out;
        // '%' passes both the check above and this set, so escapes already in the host are kept
        // and not encoded twice. An empty opaque host yields an empty string.
        percent_encode_append(out, input, PercentEncodeSet::C0Control);
        return out;
    }
    // Decoding first turns "%2F" into '/', which the check below then refuses. The decoded bytes
    // may not be UTF-8, hence the repair before IDNA.
    std::string domain = utf8_sanitize(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::unexpected(UrlError::InvalidDomainCharacter);
    // Tests the converted text, so that full-width digits, which IDNA maps to ASCII, also count as
    // numbers.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace zavik::base
