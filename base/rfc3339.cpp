/*
 * Turns one RFC 3339 date-time text into its numeric fields, or into a message for the first rule
 * it breaks. parse_rfc3339() walks the text from left to right: the date and the time to the
 * second sit at fixed positions, and from there a cursor passes the optional fraction and the UTC
 * offset. digits() does the bounds checks for fixed-width numbers, and each later index leans on
 * the length those checks have already proved. The fields are kept as written; nothing is
 * converted to UTC.
 */
#include "base/rfc3339.hpp"

namespace zavik::base {
namespace {

std::unexpected<Rfc3339Error> fail(std::string message) { return std::unexpected(Rfc3339Error{std::move(message)}); }

// Reads exactly `count` decimal digits from `at`. Text that is too short or has a non-digit gives
// false and leaves `out` untouched, so signs and blanks are refused.
bool digits(std::string_view text, std::size_t at, std::size_t count, std::uint32_t& out) {
    if (at + count > text.size()) return false;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    out = value;
    return true;
}

bool leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table directly. The table has February at 28, and the
// leap rule lifts it to 29: 2000 and 2024 are leap years, 1900 is not.
std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) {
    static constexpr std::uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::expected<OffsetDateTime, Rfc3339Error> parse_rfc3339(std::string_view text) {
    std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length is tested before text[4], since four digits alone prove only four characters. The
    // checks on the other separators follow the same order.
    if (!digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-') return fail("invalid date: expected YYYY-");
    if (!digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-') return fail("invalid date: expected MM-");
    if (!digits(text, 8, 2, day)) return fail("invalid date: expected DD");
    // The month must be checked before the day, because days_in_month() has no bounds check of its
    // own.
    if (month < 1 || month > 12) return fail("input is out of range: month");
    if (day < 1 || day > days_in_month(year, month)) return fail("input is out of range: day");
    // Two day digits have been read, so the size is at least 10 here; ruling out exactly 10 makes
    // text[10] valid below.
    if (text.size() == 10) return fail("premature end of input: expected a time of day");
    if (char t = text[10]; t != 'T' && t != 't' && t != ' ') return fail("invalid format: expected 'T'");
    if (!digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':') return fail("invalid time: expected HH:");
    if (!digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':') return fail("invalid time: expected MM:");
    if (!digits(text, 17, 2, second)) return fail("invalid time: expected SS");
    // Second 60 is accepted at any hour and minute, not only where a leap second could fall.
    if (hour > 23 || minute > 59 || second > 60) return fail("input is out of range: time of day");

    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t start = at;
        // The first fraction digit is worth 100,000,000 ns, so ".25" gives 200,000,000 +
        // 50,000,000. After nine digits the scale is 0, so further digits are passed over and cut
        // off without rounding.
        std::uint32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return fail("invalid time: expected fraction digits");
    }
    if (at >= text.size()) return fail("premature end of input: expected a UTC offset");
    std::int32_t offset = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        std::uint32_t oh = 0, om = 0;
        // `at` is still on the sign here, so the hours are at +1, the colon at +3 and the minutes
        // at +4.
        if (!digits(text, at + 1, 2, oh) || text.size() < at + 4 || text[at + 3] != ':' || !digits(text, at + 4, 2, om)) {
            return fail("invalid offset: expected +HH:MM");
        }
        if (oh > 23 || om > 59) return fail("input is out of range: offset");
        // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then -19800. "-00:00" gives 0, the same as
        // "Z".
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return fail("invalid offset: expected 'Z' or a sign");
    }
    if (at != text.size()) return fail("trailing input");

    OffsetDateTime out;
    out.year = static_cast<std::int32_t>(year);
    out.month = static_cast<std::uint8_t>(month);
    out.day = static_cast<std::uint8_t>(day);
    out.hour = static_cast<std::uint8_t>(hour);
    out.minute = static_cast<std::uint8_t>(minute);
    out.second = static_cast<std::uint8_t>(second);
    out.nanosecond = nanos;
    out.offset_seconds = offset;
    return out;
}

}  // namespace zavik::base
