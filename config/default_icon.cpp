/*
 * Draws the built-in icon by sampling shapes instead of loading an image. Each pixel tests 16
 * points against the rounded square and the mark, and the two counts become its alpha and colour.
 * The pixels are computed on the first request and kept for later ones.
 */
#include "config/default_icon.hpp"

#include <algorithm>
#include <cmath>

namespace zavik::config {
namespace {

constexpr double kSize = kDefaultIconSize;
constexpr double kCornerRadius = 7.0;
constexpr double kStroke = 2.4;  // half the width of the V's strokes

// Distance from p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    // Projects p onto the line through a and b; t is 0 at a and 1 at b. The two ends must differ,
    // or this divides by zero.
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool inside_rounded_square(double x, double y) {
    const double r = kCornerRadius;
    // Nearest point of the inner square from 7 to 25. In a corner this is the centre of the arc:
    // (0.125, 0.125) lies about 9.7 from (7, 7), so it is outside.
    const double cx = std::clamp(x, r, kSize - r);
    const double cy = std::clamp(y, r, kSize - r);
    return std::hypot(x - cx, y - cy) <= r;
}

bool inside_mark(double x, double y) {
    return segment_distance(x, y, 9.0, 9.0, 16.0, 23.5) <= kStroke ||
           segment_distance(x, y, 23.0, 9.0, 16.0, 23.5) <= kStroke;
}

std::array<std::uint8_t, kDefaultIconBytes> draw() {
    std::array<std::uint8_t, kDefaultIconBytes> rgba{};
    constexpr int kSamples = 4;  // per axis, for smooth edges
    for (std::uint32_t row = 0; row < kDefaultIconSize; ++row) {
        for (std::uint32_t col = 0; col < kDefaultIconSize; ++col) {
            int square = 0;
            int mark = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = col + (sx + 0.5) / kSamples;
                    const double y = row + (sy + 0.5) / kSamples;
                    if (!inside_rounded_square(x, y)) continue;
                    ++square;
                    if (inside_mark(x, y)) ++mark;
                }
            }
            constexpr double kTotal = kSamples * kSamples;
            // Teal background darkening towards the bottom.
            const double shade = 1.0 - 0.25 * (row / kSize);
            const double bg[3] = {0.0 * shade, 150.0 * shade, 160.0 * shade};
            // Only samples inside the square count, so an edge pixel keeps its full colour and
            // fades through alpha alone: 8 of 16 samples give 127.5, rounded to 128. The test
            // avoids dividing 0 by 0.
            const double m = square == 0 ? 0.0 : static_cast<double>(mark) / square;
            auto* px = &rgba[(std::size_t{row} * kDefaultIconSize + col) * 4];
            for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround(bg[c] * (1.0 - m) + 255.0 * m));
            px[3] = static_cast<std::uint8_t>(std::lround(255.0 * square / kTotal));
        }
    }
    return rgba;
}

}  // namespace

const std::array<std::uint8_t, kDefaultIconBytes>& default_icon_rgba() {
    // Initialised once, even when several threads make the first call together.
    static const auto pixels = draw();
    return pixels;
}

}  // namespace zavik::config
