#pragma once
// HTTP byte ranges (the "bytes" unit) as the asset protocol serves them.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::core {

// One range of the header, inside the file: `length` bytes from `start`.
struct ParsedRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const ParsedRange&) const = default;
};

enum class RangeParseError {
    Invalid,    // not "bytes=", or a malformed range
    NoOverlap,  // every range starts at or after the end of the file
};

// Parses a "range" header value against a file of `size` bytes. An empty
// value gives no ranges. Numbers that do not fit 64 bits are malformed.
std::expected<std::vector<ParsedRange>, RangeParseError> parse_range_header(std::string_view value,
                                                                            std::uint64_t size);

// An inclusive span of the file.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteSpan&) const = default;
};

// One span serves at most this many bytes.
inline constexpr std::uint64_t kMaxSpanBytes = 1000 * 1024;
// More spans than this in one request are refused as not satisfiable: each
// costs a part of the answer, and no real client asks for so many.
inline constexpr std::size_t kMaxRangeParts = 32;

std::vector<ByteSpan> byte_ranges_to_pairs(std::span<const ParsedRange> ranges);
// The spans inside the file, in order, each cut to the span limit.
std::vector<ByteSpan> clamp_byte_ranges(std::span<const ByteSpan> spans, std::uint64_t length);

// 30 random bytes in lowercase hexadecimal without leading zeros.
std::string new_multipart_boundary();

}  // namespace zavik::core
