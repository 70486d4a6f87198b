// The bounds held at the toolkit seam: texts cut on a character boundary,
// the display's area, and sizes and positions held to it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/toolkit/toolkit_bounds.hpp"

namespace {

namespace tk = zavik::platform::toolkit;

TEST(ToolkitBounds, TextsAreCutOnACharacterBoundary) {
    struct Row {
        std::string text;
        std::size_t bound;
        std::string kept;
    };
    // The bound counts bytes, not characters. "abcdefg" plus a two-byte character is 9 bytes;
    // cutting at 8 would leave half a character, so the whole character goes and 7 bytes remain.
    const std::vector<Row> rows{
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"abcdefghij", 8, "abcdefgh"},
        {"abcdefg\xC3\xA9", 8, "abcdefg"},                // two-byte character astride the bound
        {"abcdef\xE2\x82\xAC", 8, "abcdef"},              // three bytes, two of them past it
        {"abcde\xF0\x9F\x92\x8A", 8, "abcde"},            // four bytes
        {"abcd\xF0\x9F\x92\x8A", 8, "abcd\xF0\x9F\x92\x8A"},  // ends on the bound
        {"", 0, ""},
        {"\xC3\xA9", 1, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tk::bounded_text(row.text, row.bound), row.kept) << row.text;
    }
    // Without a second argument the title limit applies. One-byte characters let the cut land
    // exactly on it.
    EXPECT_EQ(tk::bounded_text(std::string(70000, 'x')).size(), tk::kMaxTitleBytes);
}

TEST(ToolkitBounds, TheDisplayAreaHoldsEveryMonitor) {
    // With no monitors the area is a fallback square.
    const auto none = tk::display_area({});
    EXPECT_EQ(none.width, tk::kFallbackDisplaySide);
    EXPECT_EQ(none.height, tk::kFallbackDisplaySide);
    const std::vector<tk::Monitor> monitors{{std::nullopt, {1280, 1024}, {-1280, -200}, 1.0},
                                            {std::nullopt, {1920, 1080}, {0, 0}, 1.0}};
    // The area spans the outermost edges. Across, -1280 to 1920 gives 3200; down, -200 to 1080
    // gives 1280, since the left monitor ends higher, at 824.
    const auto area = tk::display_area(monitors);
    EXPECT_EQ(area.x, -1280);
    EXPECT_EQ(area.y, -200);
    EXPECT_EQ(area.width, 3200);
    EXPECT_EQ(area.height, 1280);
    // Scaling divides the origin as well as the size: -1280 / 2 = -640 and 3200 / 2 = 1600.
    const auto units = tk::scaled_area(area, 2);
    EXPECT_EQ(units.x, -640);
    EXPECT_EQ(units.width, 1600);
}

TEST(ToolkitBounds, SizesAndPositionsAreHeldToTwiceTheDisplay) {
    const tk::DisplayArea area{0, 0, 1920, 1080};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct SizeRow {
        tk::SizeValue given;
        tk::SizeValue held;
    };
    // Pixel sizes are held to twice the area, 3840 by 2160, whatever the scale. Logical sizes are
    // held to the same limit divided by the scale, here 1920 by 1080. Negative and NaN sides
    // become 0, each side on its own.
    const std::vector<SizeRow> sizes{
        {tk::PixelSize{800, 600}, tk::PixelSize{800, 600}},
        {tk::PixelSize{2147483647, 4294967295}, tk::PixelSize{3840, 2160}},
        {tk::LogicalSize{1e9, 1e300}, tk::LogicalSize{1920, 1080}},  // twice the area, at scale 2
        {tk::LogicalSize{-5, nan}, tk::LogicalSize{0, 0}},
        {tk::LogicalSize{900.5, 700}, tk::LogicalSize{900.5, 700}},
    };
    for (const auto& row : sizes) {
        EXPECT_EQ(tk::bounded_size(row.given, area, 2), row.held);
    }
    struct PositionRow {
        tk::PositionValue given;
        tk::PositionValue held;
    };
    // Positions may lie up to twice the area's size to either side of its origin, so negative
    // values such as -8 pass unchanged. The lowest int is written as -2147483647 - 1 because the
    // literal 2147483648 does not fit an int.
    const std::vector<PositionRow> positions{
        {tk::PixelPosition{-8, 0}, tk::PixelPosition{-8, 0}},
        {tk::PixelPosition{2147483647, -2147483647 - 1}, tk::PixelPosition{3840, -2160}},
        {tk::LogicalPosition{1e12, -1e12}, tk::LogicalPosition{1920, -1080}},
        {tk::LogicalPosition{nan, 5}, tk::LogicalPosition{0, 5}},
    };
    for (const auto& row : positions) {
        EXPECT_EQ(tk::bounded_position(row.given, area, 2), row.held);
    }
    // About a display whose origin is not 0.
    const tk::DisplayArea left{-1280, 0, 1280, 1024};
    // The range is measured from the origin: -1280 - 2 * 1280 = -3840 across, and 0 + 2 * 1024 =
    // 2048 down.
    EXPECT_EQ(tk::bounded_position(tk::PixelPosition{-100000, 100000}, left, 1), (tk::PositionValue{tk::PixelPosition{-3840, 2048}}));
}

}  // namespace
