/*
 * Turns window configuration into the pieces of a WindowRequest and joins them into one. Native
 * settings and webview settings are derived separately, optionally extended with a menu, an icon
 * or scripts, and then combined by new_window_request, which checks the label and creates the
 * shared menu id and page listener tables. Most steps take a value and hand back the changed one,
 * so callers must keep the result. Bad labels and icons come back as errors, except in
 * assert_window_label, which ends the process.
 */
#include "runtime/window_request.hpp"


#include <fmt/format.h>

#include "base/fatal.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace zavik::runtime {

namespace tk = platform::toolkit;

namespace {


// Both sides or nothing: a minWidth of 400 without a minHeight yields nullopt, so the width alone
// sets no limit.
std::optional<tk::LogicalSize> pair_size(std::optional<double> w, std::optional<double> h) {
    if (w && h) {
        return tk::LogicalSize{*w, *h};
    }
    return std::nullopt;
}

// A failure to make an icon, boxed into InvalidIcon.
RuntimeError invalid_icon(std::string reason) {
    return RuntimeError(RuntimeError::InvalidIcon{base::BoxedError(std::move(reason))});
}

}  // namespace


// Applies the same rule as new_window_request, which returns InvalidWindowLabel where this one is
// fatal.
void assert_window_label(std::string_view label) {
    if (!is_valid_name(label)) {
        base::fatal("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
}

// Sizes and positions are passed on as logical units. The menu and the icon are not filled in
// here; window_builder_set_menu and window_builder_set_icon add them.
NativeWindowSettings window_builder_from_config(const config::WindowConfig& config) {
    NativeWindowSettings settings;
    auto& a = settings.attributes;
    a.title = config.title;
    a.inner_size = tk::LogicalSize{config.width, config.height};
    a.resizable = config.resizable;
    a.minimizable = config.minimizable;
    a.maximizable = config.maximizable;
    a.closable = config.closable;
    a.fullscreen = config.fullscreen;
    a.always_on_top = config.alwaysOnTop;
    a.content_protected = config.contentProtected;
    a.skip_taskbar = config.skipTaskbar;
    // Without a configured theme the attribute keeps its default instead of being forced to Light.
    if (config.theme) {
        a.theme = *config.theme == config::WindowTheme::Dark ? tk::Theme::Dark : tk::Theme::Light;
    }
    a.maximized = config.maximized;
    a.visible = config.visible;
    a.transparent = config.transparent;
    a.decorations = config.decorations;
    a.min_inner_size = pair_size(config.minWidth, config.minHeight);
    a.max_inner_size = pair_size(config.maxWidth, config.maxHeight);
    // A lone x or y is ignored, as with the size limits.
    if (config.x && config.y) {
        a.position = tk::LogicalPosition{*config.x, *config.y};
    }
    // `focus` is not applied: windows are always built focused.
    a.focused = true;
    // Kept beside the attributes, not in them; a configured position and centering can both be
    // set, and nothing here chooses between them.
    settings.center = config.center;
    return settings;
}

// Fields not assigned here, such as data_directory, clipboard and the initialization scripts, keep
// their defaults for the caller to fill in.
WebviewSettings webview_attributes_from_config(const config::WindowConfig& config) {
    WebviewSettings webview;
    webview.url = config.url;
    webview.user_agent = config.userAgent;
    webview.additional_browser_args = config.additionalBrowserArgs;
    webview.file_drop_enabled = config.fileDropEnabled;
    webview.accept_first_mouse = config.acceptFirstMouse;
    return webview;
}

// Scripts are appended, so they stay in the order of the calls, and adding the same one twice
// keeps both.
WebviewSettings add_initialization_script(WebviewSettings webview, std::string_view script) {
    webview.initialization_scripts.emplace_back(script);
    return webview;
}

std::expected<WindowRequest, RuntimeError> new_window_request(NativeWindowSettings builder, WebviewSettings webview,
                                                              std::string label) {
    // Made even when there is no menu, because set_request_menu locks this table without a null
    // check.
    auto menu_ids = std::make_shared<MenuIdTable>();
    // The ids must be collected before builder is moved into the request below.
    if (builder.menu) {
        collect_menu_ids(menu_ids->ids, *builder.menu);
    }
    if (!is_valid_name(label)) {
        return std::unexpected(RuntimeError(RuntimeError::InvalidWindowLabel{}));
    }
    WindowRequest request;
    request.window_builder = std::move(builder);
    request.label = std::move(label);
    request.webview = std::move(webview);
    request.menu_ids = std::move(menu_ids);
    request.page_listeners = std::make_shared<PageListenerTable>();
    return request;
}

// Only the native settings are taken from config. Its url, user agent and other page settings
// count only if the caller built webview with webview_attributes_from_config.
std::expected<WindowRequest, RuntimeError> window_request_from_config(const config::WindowConfig& config,
                                                                      WebviewSettings webview, std::string label) {
    return new_window_request(window_builder_from_config(config), std::move(webview), std::move(label));
}

// Walks the menu depth first and adds to whatever ids already holds. A repeated numeric id keeps
// the last text met: 7 for "open" and later 7 for "close" leaves "close". Native items are
// skipped. A submenu must not contain itself, or the recursion would not end.
void collect_menu_ids(std::map<std::uint16_t, std::string>& ids, const Menu& menu) {
    for (const auto& entry : menu.entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            ids[item->numeric_id] = item->id;
        } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
            if (sub->menu) {
                collect_menu_ids(ids, *sub->menu);
            }
        }
    }
}

NativeWindowSettings window_builder_set_menu(NativeWindowSettings builder, Menu menu) {
    builder.menu = std::move(menu);
    return builder;
}

WindowRequest set_request_menu(WindowRequest request, Menu menu) {
    // Collected into a separate map so that the lock is held only for the swap and no id of the
    // former menu survives. It also has to happen before menu is moved away.
    std::map<std::uint16_t, std::string> fresh;
    collect_menu_ids(fresh, menu);
    {
        // The table's contents are replaced, not the pointer, so other holders of the shared table
        // see the new ids.
        std::lock_guard lock(request.menu_ids->mutex);
        request.menu_ids->ids = std::move(fresh);
    }
    request.window_builder = window_builder_set_menu(std::move(request.window_builder), std::move(menu));
    return request;
}

// A second handler for the same scheme replaces the first. The scheme is used as given, without
// changing its case.
void add_scheme_handler(WindowRequest& request, std::string_view scheme, SchemeHandler handler) {
    request.uri_scheme_protocols.insert_or_assign(std::string(scheme), std::move(handler));
}

// The checks run from byte count to pixel count to side length. A 32x32 icon needs 1024 pixels, or
// 4096 bytes: 4098 bytes fail the first check, and 4092 bytes make 1023 pixels and fail the
// second. An empty 0x0 icon passes both and is stopped by the third.
std::expected<std::shared_ptr<const tk::Icon>, RuntimeError> window_icon_to_toolkit(const config::WindowIcon& icon) {
    auto bytes = icon.rgba.size();
    if (bytes % 4 != 0) {
        return std::unexpected(invalid_icon(fmt::format(
            "The length of the `rgba` argument ({}) isn't divisible by 4, making it impossible to interpret as 32bpp "
            "RGBA pixels.",
            bytes)));
    }
    // Exact, since the remainder was ruled out above.
    auto pixels = bytes / 4;
    // 64-bit product of two 32-bit factors: no overflow.
    auto expected = std::uint64_t{icon.width} * std::uint64_t{icon.height};
    if (pixels != expected) {
        return std::unexpected(invalid_icon(
            fmt::format("The specified dimensions ({}x{}) don't match the number of pixels supplied by the `rgba` "
                        "argument ({}). For those dimensions, the expected pixel count is {}.",
                        icon.width, icon.height, pixels, expected)));
    }
    // X11 makes a pixmap of the icon and holds its pixels in one property:
    // an empty side or one past the bound would end the process there.
    if (icon.width == 0 || icon.height == 0 || icon.width > tk::kMaxIconSide || icon.height > tk::kMaxIconSide) {
        return std::unexpected(invalid_icon(
            fmt::format("OS error when instantiating the icon: each side must be 1 to {} pixels, not {}x{}",
                        tk::kMaxIconSide, icon.width, icon.height)));
    }
    return std::make_shared<const tk::Icon>(tk::Icon{icon.rgba, icon.width, icon.height});
}

// On failure only the error comes back, so a builder that was moved in is gone; on success any
// earlier icon is replaced.
std::expected<NativeWindowSettings, RuntimeError> window_builder_set_icon(NativeWindowSettings builder,
                                                                          const config::WindowIcon& icon) {
    auto converted = window_icon_to_toolkit(icon);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    builder.attributes.icon = std::move(*converted);
    return builder;
}

}  // namespace zavik::runtime
