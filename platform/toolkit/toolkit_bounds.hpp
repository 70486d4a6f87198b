#pragma once
// What a page may hand the window system. X11 refuses a property longer
// than its largest request (BadLength) and a pixmap side above 32767
// (BadValue), and the X server and the web process allocate a framebuffer
// of whatever size a window is given: every text, icon, size and position
// is held to these bounds before the toolkit sees it. They are applied once,
// above the backends (the runtime for windows, the dialog services for
// dialogs); a backend takes what it is given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/toolkit/toolkit.hpp"

namespace zavik::platform::toolkit {

// Window and dialog titles.
inline constexpr std::size_t kMaxTitleBytes = 64 * 1024;
// A button label, a filter's name, each extension, the suggested file name:
// each is laid out on one line.
inline constexpr std::size_t kMaxDialogLabelBytes = 1024;
// GTK's file chooser searches its list for each filter it is given, and
// matches every pattern against every file it lists: both numbers are
// refused past these.
inline constexpr std::size_t kMaxDialogFilters = 64;
inline constexpr std::size_t kMaxDialogExtensions = 256;  // of all filters together
// A message box's message up to this is shown in a label, as the toolkit's
// message boxes show it. GTK wraps a label by laying it out again for many
// widths, in time that grows faster than the text; a longer message goes in
// a scrolled text view instead, which lays out only the lines it shows.
inline constexpr std::size_t kMaxDialogLabelMessageBytes = 4096;
// A file dialog's start folder: a longer path names nothing on the system.
inline constexpr std::size_t kMaxDialogPathBytes = 4096;
// What a new window's webview loads and sends: WebKit parses, copies and
// sends both to its processes whole (a page's longer URL cannot be a useful
// one; data URLs longer than this are refused too).
inline constexpr std::size_t kMaxWebviewUrlBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxUserAgentBytes = 4096;
// Text a page places on the clipboard: GTK keeps a copy and hands it to
// every program that asks, in one transfer each.
inline constexpr std::size_t kMaxClipboardTextBytes = 16 * 1024 * 1024;
// Either side of a window icon, in pixels.
inline constexpr std::uint32_t kMaxIconSide = 1024;
// A window may be this many times as wide and as high as the display, and
// lie as far off it: room for a window larger than its monitor, and still a
// framebuffer of tens of megabytes at most.
inline constexpr double kDisplayMultiple = 2;
// The display's extent when the toolkit reports no monitor.
inline constexpr std::uint32_t kFallbackDisplaySide = 8192;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary (UTF-8).
std::string_view bounded_text(std::string_view text, std::size_t max_bytes = kMaxTitleBytes);

// The rectangle that holds every monitor, in the monitors' physical pixels.
struct DisplayArea {
    double x = 0;
    double y = 0;
    double width = kFallbackDisplaySide;
    double height = kFallbackDisplaySide;
};
DisplayArea display_area(std::span<const Monitor> monitors);
// The same area in units of `scale` physical pixels.
DisplayArea scaled_area(DisplayArea area, double scale);

// A width or height: 0 to kDisplayMultiple times the area's side (NaN is 0).
double bounded_length(double value, double side);
// A coordinate: within kDisplayMultiple sides of the area's origin on either
// side, so that a window may lie off the display but never at an absurd place.
double bounded_coordinate(double value, double origin, double side);

// Sizes and positions with the same kind as given, held to the area, whose
// units are physical pixels; a logical value is held to the area divided by
// `scale`.
SizeValue bounded_size(const SizeValue& size, const DisplayArea& area, double scale);
PositionValue bounded_position(const PositionValue& position, const DisplayArea& area, double scale);
LogicalSize bounded_logical_size(LogicalSize size, const DisplayArea& area, double scale);
LogicalPosition bounded_logical_position(LogicalPosition position, const DisplayArea& area, double scale);

// Everything of a new window that a page chose, held as above: the title,
// sizes and position (logical, in units of `scale` physical pixels).
WindowAttributes bounded_attributes(WindowAttributes attributes, const DisplayArea& area, double scale);

}  // namespace zavik::platform::toolkit
