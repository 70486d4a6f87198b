/*
 * Decodes a window's page address, theme and title bar style from JSON, and turns a theme back
 * into text. The decoders are strict about the type but lenient about the text: a value that is
 * not a string is an error, while unrecognised text falls back to an app path, Light or Visible.
 */
#include "config/window_url.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace zavik::config {
namespace {

constexpr std::string_view kExpectString = "a string";

// Full Unicode lower-casing (locale-independent), as the value texts are
// compared after it.
std::string unicode_lower(const std::string& text) {
    // Malformed UTF-8 does not fail here: ICU puts U+FFFD in its place, and the text then matches
    // no known value.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

const base::Url* WindowUrl::external() const {
    const auto* e = std::get_if<ExternalUrl>(&value);
    return e ? &e->url : nullptr;
}

const std::filesystem::path* WindowUrl::app_path() const {
    const auto* p = std::get_if<AppPath>(&value);
    return p ? &p->path : nullptr;
}

// Relies on a WindowUrl that is not external holding an AppPath, since the pointer from app_path()
// is used without a check.
std::string WindowUrl::text() const {
    if (const auto* url = external()) return url->str();
    return app_path()->string();
}

std::expected<WindowUrl, base::DecodeError> decode_window_url(const base::Json& value) {
    if (!value.is_string()) return std::unexpected(base::untagged_no_match("WindowUrl"));
    const auto& text = value.get_ref<const std::string&>();
    // Whatever the parser's reason for refusing, the text is then an app path.
    if (auto url = base::Url::parse(text)) return WindowUrl{ExternalUrl{std::move(*url)}};
    // The text is kept as written, and nothing checks here that such a file exists.
    return WindowUrl{AppPath{std::filesystem::path(text)}};
}

std::expected<WindowTheme, base::DecodeError> decode_window_theme(const base::Json& value) {
    if (!value.is_string()) return std::unexpected(base::invalid_type_of(value, kExpectString));
    // "DARK" gives Dark; "blue" and an empty string give Light.
    return unicode_lower(value.get_ref<const std::string&>()) == "dark" ? WindowTheme::Dark : WindowTheme::Light;
}

std::string_view theme_text(WindowTheme theme) {
    switch (theme) {
        case WindowTheme::Light: return "light";
        case WindowTheme::Dark: return "dark";
    }
    // Only for a value outside the enumerators; it matches the decoder's fallback to Light.
    return "light";
}

base::Json theme_to_json(WindowTheme theme) { return base::Json(std::string(theme_text(theme))); }

std::expected<TitleBarMode, base::DecodeError> decode_title_bar_mode(const base::Json& value) {
    if (!value.is_string()) return std::unexpected(base::invalid_type_of(value, kExpectString));
    const std::string lower = unicode_lower(value.get_ref<const std::string&>());
    // "Overlay" is compared as "overlay" and gives Overlay, while a text such as "hidden" drops
    // through to Visible.
    if (lower == "transparent") return TitleBarMode::Transparent;
    if (lower == "overlay") return TitleBarMode::Overlay;
    return TitleBarMode::Visible;
}

}  // namespace zavik::config
