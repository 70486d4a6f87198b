#pragma once
// The small value types of a window's configuration: the first page, the
// forced theme and the title-bar style, with their JSON decoders. The
// decoders serve both the direct and the buffered decoding route: the two
// routes see the same JSON value and give the same results.
#include <expected>
#include <filesystem>
#include <string_view>
#include <variant>

#include "base/decode_error.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

namespace zavik::config {

// An absolute URL, in the parser's normalised form.
struct ExternalUrl {
    base::Url url;
    bool operator==(const ExternalUrl&) const = default;
};

// A path relative to the app, kept exactly as written.
struct AppPath {
    std::filesystem::path path;
    bool operator==(const AppPath&) const = default;
};

// The page a window opens first: any text that parses as an absolute URL is
// external, every other text is an app path.
struct WindowUrl {
    std::variant<ExternalUrl, AppPath> value;

    bool is_external() const { return std::holds_alternative<ExternalUrl>(value); }
    const base::Url* external() const;
    const std::filesystem::path* app_path() const;
    // The URL's serialisation or the path's text.
    std::string text() const;

    bool operator==(const WindowUrl&) const = default;
};

// Fails only for a value that is not a JSON string, with
// "data did not match any variant of untagged enum WindowUrl".
std::expected<WindowUrl, base::DecodeError> decode_window_url(const base::Json& value);

enum class WindowTheme { Light, Dark };

// "dark" in any case gives Dark; every other text (the empty one included)
// gives Light. Only a non-string fails ("... expected a string"). The
// optional theme field handles null before calling this.
std::expected<WindowTheme, base::DecodeError> decode_window_theme(const base::Json& value);
// "light" or "dark".
std::string_view theme_text(WindowTheme theme);
base::Json theme_to_json(WindowTheme theme);

// Decoded and carried, but not applied on this platform.
enum class TitleBarMode { Visible, Transparent, Overlay };

// "transparent" and "overlay" in any case; every other text gives Visible.
// Null is refused like any other non-string.
std::expected<TitleBarMode, base::DecodeError> decode_title_bar_mode(const base::Json& value);

}  // namespace zavik::config
