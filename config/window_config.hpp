#pragma once
// One window's settings: the built-in window list and the window module's
// createWebview options both carry this record. Fields stand in declaration
// order, which is the order of the JSON array form; each initialiser is the
// default that a decoder leaves in place for a field the JSON omits.
#include <optional>
#include <string>

#include "config/window_url.hpp"

namespace zavik::config {

// "main"
std::string default_window_label();
// The app path "index.html".
WindowUrl default_window_url();
// "Zavik App"
std::string default_window_title();

// Sizes and positions are logical pixels. Nothing here checks ranges; the
// pairs x/y, minWidth/minHeight and maxWidth/maxHeight only act together.
struct WindowConfig {
    std::string label = default_window_label();                  // 0
    WindowUrl url = default_window_url();                        // 1
    std::optional<std::string> userAgent;                        // 2
    bool fileDropEnabled = true;                                 // 3
    bool center = false;                                         // 4
    std::optional<double> x;                                     // 5
    std::optional<double> y;                                     // 6
    double width = 800.0;                                        // 7
    double height = 600.0;                                       // 8
    std::optional<double> minWidth;                              // 9
    std::optional<double> minHeight;                             // 10
    std::optional<double> maxWidth;                              // 11
    std::optional<double> maxHeight;                             // 12
    bool resizable = true;                                       // 13
    bool maximizable = true;                                     // 14
    bool minimizable = true;                                     // 15
    bool closable = true;                                        // 16
    std::string title = default_window_title();                  // 17
    bool fullscreen = false;                                     // 18
    bool focus = true;                                           // 19
    bool transparent = false;                                    // 20
    bool maximized = false;                                      // 21
    bool visible = true;                                         // 22
    bool decorations = true;                                     // 23
    bool alwaysOnTop = false;                                    // 24
    bool contentProtected = false;                               // 25
    bool skipTaskbar = false;                                    // 26
    std::optional<WindowTheme> theme;                            // 27
    TitleBarMode titleBarStyle = TitleBarMode::Visible;          // 28
    bool hiddenTitle = false;                                    // 29
    bool acceptFirstMouse = false;                               // 30
    std::optional<std::string> tabbingIdentifier;                // 31
    std::optional<std::string> additionalBrowserArgs;            // 32

    bool operator==(const WindowConfig&) const = default;
};

inline constexpr std::size_t kWindowConfigFieldCount = 33;

}  // namespace zavik::config
