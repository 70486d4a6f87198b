#pragma once
// Date-times with a UTC offset in the RFC 3339 text form.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zavik::base {

struct Rfc3339Error {
    std::string message;
    bool operator==(const Rfc3339Error&) const = default;
};

// A calendar date and time of day as written, with its offset from UTC.
struct OffsetDateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;   // 1-12
    std::uint8_t day = 1;     // 1-31
    std::uint8_t hour = 0;    // 0-23
    std::uint8_t minute = 0;  // 0-59
    std::uint8_t second = 0;  // 0-60, a leap second kept as written
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // east of UTC positive

    bool operator==(const OffsetDateTime&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a blank in
// place of "T" are accepted. The date must exist (leap years checked).
std::expected<OffsetDateTime, Rfc3339Error> parse_rfc3339(std::string_view text);

}  // namespace zavik::base
