/*
 * Reads a "range" header into ranges that lie inside a file of known size, turns them into
 * inclusive spans and cuts those to the span limit. The parser does the bounds work, and
 * byte_ranges_to_pairs relies on it: a range of length zero would wrap there. The boundary for
 * multipart answers is made here too.
 */
#include "core/protocols/byte_range.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/random.hpp"

namespace zavik::core {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Decimal digits only; nullopt when empty, not a number, or beyond 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. At 1844674407370955161 a further
        // digit 5 passes and gives the largest 64-bit number, while a 6 lowers the quotient by one
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::expected<std::vector<ParsedRange>, RangeParseError> parse_range_header(std::string_view value,
                                                                            std::uint64_t size) {
    std::vector<ParsedRange> ranges;
    if (value.empty()) {
        return ranges;
    }
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) {
        return std::unexpected(RangeParseError::Invalid);
    }
    value.remove_prefix(kUnit.size());
    bool any = false;
    // Marks well-formed ranges that cover no byte of the file. They are dropped while others are
    // kept, and become an error only if none remains.
    bool left_out = false;
    while (true) {
        auto comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        // Empty list items are skipped, as in "bytes=0-1,,5-6", but a header with nothing else is
        // invalid.
        if (!item.empty()) {
            any = true;
            auto dash = item.find('-');
            if (dash == std::string_view::npos) {
                return std::unexpected(RangeParseError::Invalid);
            }
            std::string_view a = item.substr(0, dash);
            std::string_view b = item.substr(dash + 1);
            if (a.empty()) {
                // "-n": the last n bytes.
                auto n = parse_u64(b);
                if (!n) {
                    return std::unexpected(RangeParseError::Invalid);
                }
                if (*n == 0 || size == 0) {
                    left_out = true;
                } else {
                    // Asking for more than there is gives the whole file: "-500" yields start 9500
                    // and length 500 for 10000 bytes, but start 0 and length 200 for 200 bytes.
                    std::uint64_t count = std::min(*n, size);
                    ranges.push_back({size - count, count});
                }
            } else {
                auto start = parse_u64(a);
                if (!start) {
                    return std::unexpected(RangeParseError::Invalid);
                }
                std::uint64_t end = 0;
                if (b.empty()) {
                    end = size == 0 ? 0 : size - 1;
                } else {
                    auto last = parse_u64(b);
                    // A reversed range such as "5-3" fails the whole header, not just this item.
                    if (!last || *last < *start) {
                        return std::unexpected(RangeParseError::Invalid);
                    }
                    // The end is cut to the last byte, and size 0 is handled apart because size -
                    // 1 would wrap. "100-9999" on 1000 bytes gives end 999, hence start 100 and
                    // length 900.
                    end = size == 0 ? 0 : std::min(*last, size - 1);
                }
                // Must precede the subtraction below: only with the start inside the file is end
                // at least start and the length at least 1.
                if (*start >= size) {
                    left_out = true;
                } else {
                    ranges.push_back({*start, end - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    if (!any) {
        return std::unexpected(RangeParseError::Invalid);
    }
    if (ranges.empty() && left_out) {
        return std::unexpected(RangeParseError::NoOverlap);
    }
    return ranges;
}

std::vector<ByteSpan> byte_ranges_to_pairs(std::span<const ParsedRange> ranges) {
    std::vector<ByteSpan> spans;
    spans.reserve(ranges.size());
    for (const auto& r : ranges) {
        // The parser only yields ranges inside the file, so this cannot wrap.
        spans.push_back({r.start, r.start + r.length - 1});
    }
    return spans;
}

std::vector<ByteSpan> clamp_byte_ranges(std::span<const ByteSpan> spans, std::uint64_t length) {
    std::vector<ByteSpan> out;
    for (const auto& s : spans) {
        if (s.first >= length || s.last >= length || s.last < s.first) {
            continue;
        }
        // The extent is the byte count less one, hence the limit less one: a span 0 to 2000000 in
        // a larger file becomes 0 to 1023999, which is 1024000 bytes.
        std::uint64_t extent = std::min({s.last - s.first, length - s.first, kMaxSpanBytes - 1});
        out.push_back({s.first, s.first + extent});
    }
    return out;
}

std::string new_multipart_boundary() {
    std::string boundary;
    std::uint64_t word = 0;
    for (int i = 0; i < 30; ++i) {
        // Each random word yields eight bytes, lowest first, so words are drawn at 0, 8, 16 and
        // 24, and the last gives only six.
        if (i % 8 == 0) {
            word = base::random_u64();
        }
        // Without padding a byte below 16 adds one digit, so the boundary has between 30 and 60
        // characters.
        boundary += fmt::format("{:x}", static_cast<std::uint8_t>(word & 0xFF));
        word >>= 8;
    }
    return boundary;
}

}  // namespace zavik::core
