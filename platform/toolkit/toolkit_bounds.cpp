/*
 * Holds the titles, sizes and positions asked for a window to limits taken from the monitors.
 * display_area folds the monitors into one rectangle of physical pixels, which the caller passes
 * on to the bounding functions. Logical values are clamped against that rectangle divided by the
 * scale, physical ones against it directly. No state is kept between calls.
 */
#include "platform/toolkit/toolkit_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zavik::platform::toolkit {

std::string_view bounded_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // text[end] is in range because the text is longer than max_bytes. With "aé" (61 C3 A9) and a
    // limit of 2, end steps from A9 back to C3 and the result is "a".
    std::size_t end = max_bytes;
    // Back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

DisplayArea display_area(std::span<const Monitor> monitors) {
    if (monitors.empty()) {
        return {};
    }
    // Inverted extremes, so the first monitor replaces all four. Monitors 1920 wide at x -1920 and
    // 0 give left -1920 and width 3840.
    double left = std::numeric_limits<double>::max();
    double top = std::numeric_limits<double>::max();
    double right = std::numeric_limits<double>::lowest();
    double bottom = std::numeric_limits<double>::lowest();
    for (const auto& monitor : monitors) {
        left = std::min(left, static_cast<double>(monitor.position.x));
        top = std::min(top, static_cast<double>(monitor.position.y));
        right = std::max(right, static_cast<double>(monitor.position.x) + monitor.size.width);
        bottom = std::max(bottom, static_cast<double>(monitor.position.y) + monitor.size.height);
    }
    DisplayArea area{left, top, right - left, bottom - top};
    // An area without extent would clamp every size to 0, so the fallback display is used.
    if (area.width < 1 || area.height < 1) {
        return {};
    }
    return area;
}

DisplayArea scaled_area(DisplayArea area, double scale) {
    // Written negated so that a NaN scale also leaves the area unchanged, as one below 1 does.
    if (!(scale >= 1)) {
        return area;
    }
    return {area.x / scale, area.y / scale, area.width / scale, area.height / scale};
}

double bounded_length(double value, double side) {
    // std::clamp would pass NaN through, and converting that to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    return std::clamp(value, 0.0, kDisplayMultiple * side);
}

double bounded_coordinate(double value, double origin, double side) {
    if (std::isnan(value)) {
        return origin;
    }
    // Origin -1920 and side 3840 allow -9600 to 5760.
    return std::clamp(value, origin - kDisplayMultiple * side, origin + kDisplayMultiple * side);
}

LogicalSize bounded_logical_size(LogicalSize size, const DisplayArea& area, double scale) {
    auto units = scaled_area(area, scale);
    return {bounded_length(size.width, units.width), bounded_length(size.height, units.height)};
}

LogicalPosition bounded_logical_position(LogicalPosition position, const DisplayArea& area, double scale) {
    auto units = scaled_area(area, scale);
    return {bounded_coordinate(position.x, units.x, units.width), bounded_coordinate(position.y, units.y, units.height)};
}

SizeValue bounded_size(const SizeValue& size, const DisplayArea& area, double scale) {
    if (const auto* physical = std::get_if<PixelSize>(&size)) {
        return PixelSize{static_cast<std::uint32_t>(bounded_length(physical->width, area.width)),
                         static_cast<std::uint32_t>(bounded_length(physical->height, area.height))};
    }
    // At scale 2 an area 3840 wide is 1920 units, so the logical width may reach 3840.
    return bounded_logical_size(std::get<LogicalSize>(size), area, scale);
}

PositionValue bounded_position(const PositionValue& position, const DisplayArea& area, double scale) {
    if (const auto* physical = std::get_if<PixelPosition>(&position)) {
        return PixelPosition{static_cast<std::int32_t>(bounded_coordinate(physical->x, area.x, area.width)),
                             static_cast<std::int32_t>(bounded_coordinate(physical->y, area.y, area.height))};
    }
    return bounded_logical_position(std::get<LogicalPosition>(position), area, scale);
}

WindowAttributes bounded_attributes(WindowAttributes attributes, const DisplayArea& area, double scale) {
    auto& a = attributes;
    // The view points into a.title, so a separate string is built before the assignment.
    a.title = std::string(bounded_text(a.title));
    if (a.inner_size) a.inner_size = bounded_logical_size(*a.inner_size, area, scale);
    if (a.min_inner_size) a.min_inner_size = bounded_logical_size(*a.min_inner_size, area, scale);
    if (a.max_inner_size) a.max_inner_size = bounded_logical_size(*a.max_inner_size, area, scale);
    if (a.position) a.position = bounded_logical_position(*a.position, area, scale);
    return attributes;
}

}  // namespace zavik::platform::toolkit
