/*
 * Turns JSON into a WindowConfig from tables. kFields gives each field its name, alias and
 * presence rule, kKeys gives the key list for error texts, and kLayout hands both to
 * base::decode_record. That calls back with a field index and a value; decode_field picks the
 * matching decoder, and assign stores the result or passes the error on. The index ties everything
 * together: the rows of kFields, the cases of decode_field and the declaration order of
 * WindowConfig must agree, so a new field has to be added to all of them and to kKeys.
 */
#include "config/window_config_decode.hpp"

namespace zavik::config {
namespace {

using base::DecodeContext;
using base::Decoded;
using base::Field;
using base::Json;
using base::Presence;
using base::Status;

constexpr auto kDefault = Presence::defaulted;
// No default in the array form: null there gives none.
constexpr auto kNone = Presence::optional;

// A row's position is the index that decode_field switches on and window_config_key_index returns.
// For example "min-width" is the alias in row 9, and case 9 fills minWidth; a row moved without
// its case would put one field's value into another. The third entry is the kebab-case alias, left
// out for single-word names. More rows than kWindowConfigFieldCount do not compile.
constexpr Field kFields[kWindowConfigFieldCount] = {
    {"label", kDefault},
    {"url", kDefault},
    {"userAgent", kNone, "user-agent"},
    {"fileDropEnabled", kDefault, "file-drop-enabled"},
    {"center", kDefault},
    {"x", kNone},
    {"y", kNone},
    {"width", kDefault},
    {"height", kDefault},
    {"minWidth", kNone, "min-width"},
    {"minHeight", kNone, "min-height"},
    {"maxWidth", kNone, "max-width"},
    {"maxHeight", kNone, "max-height"},
    {"resizable", kDefault},
    {"maximizable", kDefault},
    {"minimizable", kDefault},
    {"closable", kDefault},
    {"title", kDefault},
    {"fullscreen", kDefault},
    {"focus", kDefault},
    {"transparent", kDefault},
    {"maximized", kDefault},
    {"visible", kDefault},
    {"decorations", kDefault},
    {"alwaysOnTop", kDefault, "always-on-top"},
    {"contentProtected", kDefault, "content-protected"},
    {"skipTaskbar", kDefault, "skip-taskbar"},
    {"theme", kNone},
    {"titleBarStyle", kDefault, "title-bar-style"},
    {"hiddenTitle", kDefault, "hidden-title"},
    {"acceptFirstMouse", kDefault, "accept-first-mouse"},
    {"tabbingIdentifier", Presence::optional_defaulted, "tabbing-identifier"},
    {"additionalBrowserArgs", Presence::optional_defaulted, "additional-browser-args"},
};

// Field order, each alias ahead of its name: the text of the unknown-field error.
constexpr std::string_view kKeys[] = {
    "label", "url", "user-agent", "userAgent", "file-drop-enabled", "fileDropEnabled", "center", "x", "y", "width",
    "height", "min-width", "minWidth", "min-height", "minHeight", "max-width", "maxWidth", "max-height", "maxHeight",
    "resizable", "maximizable", "minimizable", "closable", "title", "fullscreen", "focus", "transparent", "maximized",
    "visible", "decorations", "always-on-top", "alwaysOnTop", "content-protected", "contentProtected", "skip-taskbar",
    "skipTaskbar", "theme", "title-bar-style", "titleBarStyle", "hidden-title", "hiddenTitle", "accept-first-mouse",
    "acceptFirstMouse", "tabbing-identifier", "tabbingIdentifier", "additional-browser-args", "additionalBrowserArgs",
};
// 33 names plus 14 aliases. This catches a forgotten or extra key, but not a misspelt one or one
// out of order.
static_assert(std::size(kKeys) == 47);

constexpr base::RecordLayout kLayout{"struct WindowConfig", kFields, kKeys};

// On failure the field is left untouched and the error moves on to the caller; on success the
// decoded value is moved in.
template <class T>
Status assign(T& field, Decoded<T> decoded) {
    if (!decoded) return base::fail(std::move(decoded.error()));
    field = std::move(*decoded);
    return base::ok();
}

// Needed because the decoders yield the bare value. For userAgent the form above would deduce T as
// std::optional<std::string> from the field but std::string from the decoder, so it does not
// apply, and this one does.
template <class T>
Status assign(std::optional<T>& field, Decoded<T> decoded) {
    if (!decoded) return base::fail(std::move(decoded.error()));
    field = std::move(*decoded);
    return base::ok();
}

// Writes the one field of c that the index names and leaves the others alone: index 5 sets x and
// does not require y. Numbers are stored with no range check here, so limits on size or position
// are up to whoever uses the config.
Status decode_field(WindowConfig& c, std::size_t index, const Json& v) {
    switch (index) {
        case 0: return assign(c.label, base::decode_string(v));
        case 1: return assign(c.url, decode_window_url(v));
        case 2: return assign(c.userAgent, base::decode_string(v));
        case 3: return assign(c.fileDropEnabled, base::decode_bool(v));
        case 4: return assign(c.center, base::decode_bool(v));
        case 5: return assign(c.x, base::decode_f64(v));
        case 6: return assign(c.y, base::decode_f64(v));
        case 7: return assign(c.width, base::decode_f64(v));
        case 8: return assign(c.height, base::decode_f64(v));
        case 9: return assign(c.minWidth, base::decode_f64(v));
        case 10: return assign(c.minHeight, base::decode_f64(v));
        case 11: return assign(c.maxWidth, base::decode_f64(v));
        case 12: return assign(c.maxHeight, base::decode_f64(v));
        case 13: return assign(c.resizable, base::decode_bool(v));
        case 14: return assign(c.maximizable, base::decode_bool(v));
        case 15: return assign(c.minimizable, base::decode_bool(v));
        case 16: return assign(c.closable, base::decode_bool(v));
        case 17: return assign(c.title, base::decode_string(v));
        case 18: return assign(c.fullscreen, base::decode_bool(v));
        case 19: return assign(c.focus, base::decode_bool(v));
        case 20: return assign(c.transparent, base::decode_bool(v));
        case 21: return assign(c.maximized, base::decode_bool(v));
        case 22: return assign(c.visible, base::decode_bool(v));
        case 23: return assign(c.decorations, base::decode_bool(v));
        case 24: return assign(c.alwaysOnTop, base::decode_bool(v));
        case 25: return assign(c.contentProtected, base::decode_bool(v));
        case 26: return assign(c.skipTaskbar, base::decode_bool(v));
        // The theme and title bar decoders fail only on values that are not strings; unknown text
        // becomes Light or Visible.
        case 27: return assign(c.theme, decode_window_theme(v));
        case 28: return assign(c.titleBarStyle, decode_title_bar_mode(v));
        case 29: return assign(c.hiddenTitle, base::decode_bool(v));
        case 30: return assign(c.acceptFirstMouse, base::decode_bool(v));
        case 31: return assign(c.tabbingIdentifier, base::decode_string(v));
        case 32: return assign(c.additionalBrowserArgs, base::decode_string(v));
        // The rows of kFields give 0 to 32, all handled above. A higher index would count as
        // success and store nothing, so a new row without a case loses its value silently.
        default: return base::ok();
    }
}

}  // namespace

// Both spellings of a field lead to the same index: "alwaysOnTop" and "always-on-top" give 24.
Decoded<std::size_t> window_config_key_index(std::string_view key) {
    if (auto index = base::match_field_name(key, kFields)) return *index;
    return base::fail(base::unknown_field(key, kKeys));
}

// Starts from a config full of defaults and overwrites only the fields that decode_record reports.
// On an error the partly filled config is dropped, so callers never see it.
Decoded<WindowConfig> decode_window_config(DecodeContext ctx, const Json& value) {
    WindowConfig config;
    // The context offered with each field is ignored, because none of the field decoders takes
    // one.
    auto r = base::decode_record(ctx, value, kLayout,
                                 [&](std::size_t index, const Json& v, DecodeContext) { return decode_field(config, index, v); });
    if (!r) return base::fail(std::move(r.error()));
    return config;
}

// The two short forms differ only in the context they pass; the layout and field decoders are
// shared.
Decoded<WindowConfig> decode_window_config(const Json& value) { return decode_window_config(DecodeContext::direct(), value); }
Decoded<WindowConfig> decode_window_config_map(const Json& value) { return decode_window_config(DecodeContext::held(), value); }

}  // namespace zavik::config
