/*
 * Checks how a Range header value turns into byte ranges, how those become inclusive first/last
 * spans limited by file size and span length, and what a multipart boundary looks like. The
 * parsing table compares flat strings, so one line shows a case's accepted ranges or its kind of
 * failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/protocols/byte_range.hpp"

using namespace zavik::core;

namespace {

// Folds success and both failures into one string. Each range becomes "start+length" in header
// order, so "bytes=100-199" reads "100+100" and "bytes=-100" of 1000 bytes reads "900+100".
std::string parse(std::string_view value, std::uint64_t size) {
    auto r = parse_range_header(value, size);
    if (!r) {
        return r.error() == RangeParseError::Invalid ? "invalid" : "no overlap";
    }
    std::string out;
    for (const auto& range : *r) {
        out += (out.empty() ? "" : " ") + std::to_string(range.start) + "+" + std::to_string(range.length);
    }
    return out;
}

}  // namespace

TEST(AssetByteRange, ParsesTheHeader) {
    struct Case {
        const char* value;
        std::uint64_t size;
        const char* expected;
    } cases[] = {
        {"", 100, ""},
        {"bytes=0-", 5000000, "0+5000000"},
        {"bytes=100-199", 1000, "100+100"},
        {"bytes=-100", 1000, "900+100"},
        {"bytes=-5000", 1000, "0+1000"},
        {"bytes=0-0", 10, "0+1"},
        {"bytes=990-5000", 1000, "990+10"},
        {"bytes=0-9, 20-29", 100, "0+10 20+10"},
        {"bytes= 20-29 ,\t0-9", 100, "20+10 0+10"},
        {"bytes=0-9,500-600", 100, "0+10"},  // one range beyond the end is left out
        {"bytes=2000-", 1000, "no overlap"},
        {"bytes=0-", 0, "no overlap"},
        {"bytes=-0", 10, "no overlap"},
        {"items=0-10", 100, "invalid"},
        {"bytes=", 100, "invalid"},
        {"bytes=5-1", 100, "invalid"},
        {"bytes=a-b", 100, "invalid"},
        {"bytes=1", 100, "invalid"},
        {"bytes=--1", 100, "invalid"},
        {"bytes=0-1-2", 100, "invalid"},
        {"bytes=18446744073709551615-", 100, "no overlap"},
        {"bytes=18446744073709551616-", 100, "invalid"},  // beyond 64 bits
        {"bytes=0-99999999999999999999", 100, "invalid"},
        {"bytes=-18446744073709551615", 100, "0+100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.value, c.size), c.expected) << c.value << " / " << c.size;
    }
}

TEST(AssetByteRange, SpansAreKeptInsideTheFileAndTheLimit) {
    // ParsedRange holds start and length while ByteSpan holds first and last, both inclusive: 5
    // with length 3000000 ends at 5 + 3000000 - 1 = 3000004.
    std::vector<ParsedRange> ranges = {{0, 10}, {5, 3000000}};
    auto spans = byte_ranges_to_pairs(ranges);
    EXPECT_EQ(spans, (std::vector<ByteSpan>{{0, 9}, {5, 3000004}}));
    // The second span lies inside the 5000000 bytes and is cut to kMaxSpanBytes. The reversed
    // span, the one starting past the end and the one ending at UINT64_MAX are dropped; the length
    // of that last one, last - first + 1, would wrap to zero.
    std::vector<ByteSpan> wild = {{0, 9}, {5, 3000004}, {50, 40}, {9999999, 10000000}, {0, UINT64_MAX}};
    EXPECT_EQ(clamp_byte_ranges(wild, 5000000), (std::vector<ByteSpan>{{0, 9}, {5, 5 + kMaxSpanBytes - 1}}));
}

TEST(AssetByteRange, BoundariesAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string b = new_multipart_boundary();
        EXPECT_GE(b.size(), 30u);
        EXPECT_LE(b.size(), 60u);
        EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
        seen.insert(b);
    }
    // A set keeps one copy of equal strings, so a repeated boundary would leave fewer than 20.
    EXPECT_EQ(seen.size(), 20u);
}
