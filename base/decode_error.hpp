#pragma once
// The texts of JSON decoding failures. Every decoder of the system builds its
// errors with these functions, so that a page always reads the same wording:
//   invalid type: integer `5`, expected a string
//   missing field `path`
//   unknown variant `x`, expected one of `a`, `b`, `c`
// The texts carry no position.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace zavik::base {

// The failure of the JSON reader: a decoding error carries its message only
// (line and column 0); a syntax error of the parser also its position.
struct DecodeError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const DecodeError&) const = default;
};

// --- descriptions of a found value ---------------------------------------

// "null", "boolean `true`", "integer `-3`", "floating point `1.5`",
// "string \"text\"", "sequence" or "map".
std::string describe_value(const Json& value);
std::string describe_bool(bool value);
std::string describe_signed(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
// Shortest text that reads back to the same value, never with an exponent,
// always with a decimal point: 1.0, 1.5, 100000000000000000000.0.
std::string describe_float(double value);
// The same text without the description: "1.5", "1.0", "-0.0".
std::string shortest_decimal(double value);
std::string describe_string(std::string_view text);
// The text in double quotes with the escapes of a debug rendering: \" \\ \t
// \r \n \0, any other non-printable character as \u{hex}.
std::string debug_quote(std::string_view text);
// Bytes that are not UTF-8 are shown with U+FFFD in their place.
std::string lossy_utf8(std::string_view bytes);
inline constexpr std::string_view kUnitValue = "unit value";

// --- lists of expected names ----------------------------------------------

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

// --- error templates ------------------------------------------------------

DecodeError invalid_type(std::string_view found, std::string_view expected);
DecodeError invalid_type_of(const Json& found, std::string_view expected);
DecodeError invalid_value(std::string_view found, std::string_view expected);
DecodeError invalid_value_of(const Json& found, std::string_view expected);
DecodeError invalid_length(std::size_t length, std::string_view expected);
DecodeError missing_field(std::string_view field);
DecodeError duplicate_field(std::string_view field);
DecodeError unknown_field(std::string_view field, std::span<const std::string_view> expected);
DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
DecodeError untagged_no_match(std::string_view enum_name);
DecodeError custom_error(std::string message);

// "struct PhysicalSize with 2 elements", "struct variant Cmd::Exit with 1 element".
std::string with_elements(std::string_view expected, std::size_t count);

}  // namespace zavik::base
