#pragma once
// The window toolkit and its webview component, as the runtime layer sees
// them. One backend is linked into each program: gtk/ for the product and the
// GUI tests, headless/ for the unit tests. Everything here is used on the loop
// thread only, except LoopProxy, which any thread may use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavik::platform::toolkit {

// The toolkit's id of a native window; never reused within a process.
using NativeWindowId = std::uint64_t;

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};
struct PixelPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPosition&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

enum class Theme { Light, Dark };

// RGBA pixels, rows top to bottom; the runtime checks the sizes before it
// makes one, so a backend may rely on rgba.size() == width * height * 4.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Monitor {
    std::optional<std::string> name;
    PixelSize size;
    PixelPosition position;
    double scale_factor = 1.0;
};

// The attributes a native window is built with. Sizes and positions are
// logical; the toolkit scales them by the monitor's factor.
struct WindowAttributes {
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::optional<LogicalPosition> position;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool fullscreen = false;  // borderless on the window's current monitor
    bool maximized = false;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<Theme> theme;
    bool focused = true;
    std::shared_ptr<const Icon> icon;
    bool drag_and_drop = true;
};

class Window {
public:
    virtual ~Window() = default;
    virtual NativeWindowId id() const = 0;

    virtual PixelSize inner_size() const = 0;
    virtual PixelSize outer_size() const = 0;
    // Absent when the toolkit cannot tell (the window is not mapped yet).
    virtual std::optional<PixelPosition> inner_position() const = 0;
    virtual PixelPosition outer_position() const = 0;
    virtual double scale_factor() const = 0;
    virtual std::string title() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_decorated() const = 0;
    virtual Theme theme() const = 0;
    // The monitor that holds the window, or the nearest one; always present
    // while a display exists.
    virtual Monitor current_monitor() const = 0;

    virtual void set_title(const std::string& title) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void set_outer_position(PixelPosition position) = 0;
    virtual void set_icon(std::shared_ptr<const Icon> icon) = 0;
    virtual void request_redraw() = 0;
};

// One HTTP exchange of a custom URI scheme, in the toolkit's plain form.
struct HttpRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};
struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};
// Absent means the handler failed: the page's request fails.
using SchemeHandler = std::function<std::optional<HttpResponse>(HttpRequest)>;

struct FileDrop {
    enum class Kind { Hover, Drop, Cancelled };
    Kind kind = Kind::Drop;
    std::vector<std::filesystem::path> paths;
};

// Everything a webview is built with.
struct WebviewBuilder {
    std::string url;
    bool focused = true;
    bool transparent = false;
    bool accept_first_mouse = false;
    // Empty: file drops are left to the page. Answers whether the drop was taken.
    std::function<bool(const FileDrop&)> file_drop_handler;
    // Asked before each navigation; false blocks it.
    std::function<bool(const std::string& url)> navigation_handler;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;
    std::optional<Theme> theme;
    bool plain_http_schemes = false;
    // What the page passed to window.ipc.postMessage, with the posting window.
    std::function<void(NativeWindowId, std::string)> ipc_handler;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    // Run in the top frame at document start, in this order, before any page script.
    std::vector<std::string> initialization_scripts;
    bool clipboard = false;
};

// A browser profile: cookies, storage and caches under one data folder.
class BrowsingContext {
public:
    virtual ~BrowsingContext() = default;
    virtual const std::optional<std::filesystem::path>& data_folder() const = 0;
};

class Webview {
public:
    virtual ~Webview() = default;
    // The webview owns the window it fills.
    virtual Window& window() = 0;
    virtual const Window& window() const = 0;
    // Errors of the script are not reported.
    virtual void evaluate_script(const std::string& script) = 0;
    virtual void print() = 0;
    // The address of the committed document ("about:blank" before the first).
    virtual std::string url() const = 0;
    virtual PixelSize inner_size() const = 0;
    // Called with true when the webview gains the input focus, false when it loses it.
    virtual void set_focus_handler(std::function<void(bool)> handler) = 0;
    virtual void set_preferred_theme(Theme theme) = 0;
};

class WindowTarget {
public:
    virtual ~WindowTarget() = default;
    virtual std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowAttributes& attributes) = 0;
    // automation: the context accepts a WebDriver session.
    virtual std::shared_ptr<BrowsingContext> new_browsing_context(std::optional<std::filesystem::path> data_folder,
                                                                  bool automation) = 0;
    virtual std::expected<std::shared_ptr<Webview>, std::string> build_webview(
        std::shared_ptr<Window> window, WebviewBuilder builder, std::shared_ptr<BrowsingContext> context) = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::vector<Monitor> available_monitors() const = 0;
};

// A value posted to the loop from any thread. The runtime derives its loop
// messages from it.
struct UserEvent {
    virtual ~UserEvent() = default;
};

enum class StartCause { Init, Poll, WaitEnded };

struct NewEvents {
    StartCause cause = StartCause::Init;
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, ThemeChanged };

struct WindowEvent {
    NativeWindowId window = 0;
    WindowEventKind kind = WindowEventKind::Resized;
    PixelSize size;          // Resized, ScaleFactorChanged
    PixelPosition position;  // Moved
    double scale_factor = 1.0;
    Theme theme = Theme::Light;
    bool focused = false;
};

struct UserEventPosted {
    std::unique_ptr<UserEvent> event;
};

struct MenuEvent {
    std::optional<NativeWindowId> window;
    std::uint16_t item_id = 0;
    bool from_menu_bar = true;
};

struct HotkeyEvent {
    std::uint16_t id = 0;
};

struct EventsDrained {};
struct LoopDestroyed {};

using Event = std::variant<NewEvents, WindowEvent, UserEventPosted, MenuEvent, HotkeyEvent, EventsDrained, LoopDestroyed>;

struct ControlFlow {
    enum class Kind { Wait, Exit };
    Kind kind = Kind::Wait;
    int exit_code = 0;
};

// Thread-safe sender of user events. Sending wakes the loop thread; events
// arrive in the order they were accepted. A refused event is handed back.
class LoopProxy {
public:
    virtual ~LoopProxy() = default;
    virtual std::expected<void, std::unique_ptr<UserEvent>> send(std::unique_ptr<UserEvent> event) = 0;
};

using EventFunction = std::function<void(Event&, WindowTarget&, ControlFlow&)>;

class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual std::shared_ptr<LoopProxy> proxy() = 0;
    virtual WindowTarget& target() = 0;
    // Runs the loop on the calling thread, handing every event to the
    // function, until the control flow is exit; then delivers LoopDestroyed,
    // refuses every later send and returns the exit code. The event function
    // is never entered again while it runs.
    virtual int run(EventFunction function) = 0;
};

// Made by the backend that is linked in. Fails when the toolkit cannot start
// (no display), with the reason.
std::expected<std::unique_ptr<EventLoop>, std::string> make_event_loop();

}  // namespace zavik::platform::toolkit
