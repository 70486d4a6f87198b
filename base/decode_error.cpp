/*
 * Turns decoded JSON values and the names a decoder expected into one-line error messages. A found
 * value goes through describe_value, which picks a description by JSON type; strings pass through
 * debug_quote and finite floats through shortest_decimal. The error templates then put that
 * description, or a bare name, into a fixed sentence and return it as a DecodeError. The functions
 * share no state and can be called in any order.
 */
#include "base/decode_error.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zavik::base {
namespace {

// Decides whether debug_quote copies a character or writes it as a hex escape.
bool printable(UChar32 c) {
    // A plain space has the category U_SPACE_SEPARATOR, so without this early return it would be
    // escaped like the wider spaces.
    if (c == ' ') return true;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the sequence it read and sets c negative if that sequence is
        // ill-formed, so the loop advances on bad bytes too.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            // Well-formed sequences are copied as their original bytes, with no re-encoding.
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // The short escapes come first because most of these characters would otherwise get the
        // hex form or, like the quote and backslash, count as printable. The continue statements
        // go on with the while loop, not the switch.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        // Ill-formed bytes must be caught before printable, which expects a real code point. A
        // genuine U+FFFD in the text is printable and copied as it is, so the two stay
        // distinguishable.
        if (c < 0) {
            out += "\\u{fffd}";
        } else if (!printable(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

// Expects a finite value, since NaN and infinity have no exponent to parse; describe_float handles
// those two before calling here.
std::string shortest_decimal(double value) {
    // The shortest digits that read back to the value, written out without an
    // exponent: 2^64 is 18446744073709552000.0, not its exact expansion.
    char buffer[64];
    // Without a precision argument, to_chars gives the shortest digits that round-trip. The
    // longest such text, with sign, 17 digits, point and a three-digit exponent, is 24 characters,
    // well within the buffer.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "0.0";
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    // The sign is taken from the text and not from a comparison with zero, so negative zero keeps
    // its minus: "-0.0".
    bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    // value = 0.digits * 10^(exponent + 1)
    int point = exponent + 1;
    std::string out = negative ? "-" : "";
    // Below 0.1 zeros fill the gap after the point: 0.001 is "1e-03", so digits is "1", point is
    // -2 and the result is "0." + "00" + "1".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        // A whole number is padded up to the point: 2^64 has 17 digits and point 20, so three
        // zeros and ".0" follow. Zero also lands here, as "0.0".
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 1.5 has digits "15" and point 1.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    return "floating point `" + shortest_decimal(value) + "`";
}

std::string describe_string(std::string_view text) { return "string " + debug_quote(text); }

// Arrays and objects are named by kind only, so a large value doesn't swell the message.
std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return describe_bool(value.get<bool>());
        case Json::value_t::number_integer: return describe_signed(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
        case Json::value_t::number_float: return describe_float(value.get<double>());
        case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "sequence";  // a compact byte array
        case Json::value_t::discarded: return "null";
    }
    return "null";
}

// An empty list gives an empty text, which would leave "expected" dangling; unknown_field and
// unknown_variant therefore test for it first.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

// The found text is inserted as given, so it must already be a description such as describe_value
// returns.
DecodeError invalid_type(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
DecodeError invalid_type_of(const Json& found, std::string_view expected) { return invalid_type(describe_value(found), expected); }
DecodeError invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
DecodeError invalid_value_of(const Json& found, std::string_view expected) { return invalid_value(describe_value(found), expected); }
DecodeError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}
DecodeError missing_field(std::string_view field) { return {fmt::format("missing field `{}`", field)}; }
DecodeError duplicate_field(std::string_view field) { return {fmt::format("duplicate field `{}`", field)}; }

DecodeError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", field)};
    return {fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
}

DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
    return {fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
}

DecodeError untagged_no_match(std::string_view enum_name) {
    return {fmt::format("data did not match any variant of untagged enum {}", enum_name)};
}

DecodeError custom_error(std::string message) { return {std::move(message)}; }

// Made to fit the expected argument of the templates: invalid_length(1, with_elements("struct
// PhysicalSize", 2)) reads "invalid length 1, expected struct PhysicalSize with 2 elements". A
// count of 0 takes the plural.
std::string with_elements(std::string_view expected, std::size_t count) {
    return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

}  // namespace zavik::base
