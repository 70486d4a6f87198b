#pragma once
// A window to be built: the native window's settings, the label, the
// webview's settings, the first URL and the page handlers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/held_buffer.hpp"
#include "base/name_rule.hpp"
#include "base/url.hpp"
#include "config/generated_context.hpp"
#include "config/window_config.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/page_listener_table.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/scheme_bridge.hpp"

namespace zavik::runtime {

struct CreatedWindow;

struct Menu;
struct MenuItem {
    std::string id;
    std::uint16_t numeric_id = 0;
    std::string title;
    bool enabled = true;
    bool selected = false;
    std::optional<std::string> accelerator;
};
enum class NativeMenuItem { Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Hide, CloseWindow, Quit };
struct Submenu {
    std::string title;
    bool enabled = true;
    std::shared_ptr<Menu> menu;
};
using MenuNode = std::variant<MenuItem, NativeMenuItem, Submenu>;
struct Menu {
    std::vector<MenuNode> entries;
};

struct MenuIdTable {
    std::mutex mutex;
    std::map<std::uint16_t, std::string> ids;
};
using SharedMenuIdTable = std::shared_ptr<MenuIdTable>;

struct NativeWindowSettings {
    platform::toolkit::WindowAttributes attributes;
    std::optional<Menu> menu;
    bool center = false;
};

struct WebviewSettings {
    std::vector<std::string> initialization_scripts;
    config::WindowUrl url = config::default_window_url();
    std::optional<std::string> user_agent;
    std::optional<std::filesystem::path> data_directory;
    std::optional<std::string> additional_browser_args;
    bool file_drop_enabled = true;
    bool clipboard = false;
    bool accept_first_mouse = false;
    // What a page that cannot be loaded tells the user to check.
    std::string load_failure_hint;
};

using IpcHandler = std::function<void(const CreatedWindow&, std::string)>;
// The same, with the room the message's text holds, or what is known of
// one that could not be read.
using HeldIpcHandler = std::function<void(const CreatedWindow&, platform::toolkit::PageMessageRead)>;
// Where a window's posted messages are counted while read and handled.
using MessageAccount = std::function<base::Account(std::uint64_t window)>;
using NavigationHandler = std::function<bool(const base::Url&)>;
// Given a scheme request and its finished response; may change the response.
using ResponseHook = std::function<void(const SchemeRequest&, SchemeResponse&)>;

struct WindowRequest {
    NativeWindowSettings window_builder;
    std::string label;
    WebviewSettings webview;
    std::string url = "zavik://localhost";
    std::unordered_map<std::string, SchemeHandler> uri_scheme_protocols;
    SharedMenuIdTable menu_ids;
    SharedPageListenerTable page_listeners;
    std::optional<IpcHandler> ipc_handler;
    // When set, used in place of ipc_handler, with message_account.
    std::optional<HeldIpcHandler> held_ipc_handler;
    MessageAccount message_account;
    std::optional<NavigationHandler> navigation_handler;
    std::optional<ResponseHook> response_hook;
    bool plain_http_schemes = false;
    // The longest message its page may post (LimitsSettings::pageMessageBytes).
    std::uint64_t max_page_message_bytes = config::limits::kPageMessageBytes;

    WindowRequest() = default;
    WindowRequest(WindowRequest&&) = default;
    WindowRequest& operator=(WindowRequest&&) = default;
    // Moved whole into creation, never copied.
    WindowRequest(const WindowRequest&) = delete;
    WindowRequest& operator=(const WindowRequest&) = delete;
};

// Every character a Unicode letter or digit, or one of "-", "/", ":", "_";
// the empty text passes.
using base::is_valid_name;
// Fatal unless the label obeys the name rule; for labels from our own code.
void assert_window_label(std::string_view label);

std::expected<WindowRequest, RuntimeError> window_request_from_config(const config::WindowConfig& config,
                                                                      WebviewSettings webview, std::string label);
std::expected<WindowRequest, RuntimeError> new_window_request(NativeWindowSettings builder, WebviewSettings webview,
                                                              std::string label);
WindowRequest set_request_menu(WindowRequest request, Menu menu);
void add_scheme_handler(WindowRequest& request, std::string_view scheme, SchemeHandler handler);

WebviewSettings webview_attributes_from_config(const config::WindowConfig& config);
WebviewSettings add_initialization_script(WebviewSettings webview, std::string_view script);
NativeWindowSettings window_builder_from_config(const config::WindowConfig& config);
std::expected<NativeWindowSettings, RuntimeError> window_builder_set_icon(NativeWindowSettings builder,
                                                                          const config::WindowIcon& icon);
NativeWindowSettings window_builder_set_menu(NativeWindowSettings builder, Menu menu);
void collect_menu_ids(std::map<std::uint16_t, std::string>& ids, const Menu& menu);

// Checks the pixels against the dimensions before the toolkit sees them.
std::expected<std::shared_ptr<const platform::toolkit::Icon>, RuntimeError> window_icon_to_toolkit(
    const config::WindowIcon& icon);

}  // namespace zavik::runtime
