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
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/held_buffer.hpp"
#include "platform/toolkit/accelerator.hpp"
#include "platform/toolkit/evaluation_done.hpp"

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

// Physical values are device pixels; the toolkit converts logical ones with
// the window's current scale factor.
using SizeValue = std::variant<PixelSize, LogicalSize>;
using PositionValue = std::variant<PixelPosition, LogicalPosition>;

enum class Theme { Light, Dark };

enum class UserAttentionType { Critical, Informational };

// The 35 mouse cursor shapes, in this order.
enum class CursorShape : std::uint8_t {
    Default, Crosshair, Hand, Arrow, Move, Text, Wait, Help, Progress, NotAllowed, ContextMenu, Cell,
    VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn, ZoomOut, EResize, NResize,
    NeResize, NwResize, SResize, SeResize, SwResize, WResize, EwResize, NsResize, NeswResize, NwseResize,
    ColResize, RowResize,
};

// The platform's raw handle of a native window: on X11 the window's XID and
// the display connection it lives on.
struct NativeHandle {
    std::uint64_t window = 0;
    std::uintptr_t display = 0;
    bool operator==(const NativeHandle&) const = default;
};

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

// Menu bars. A custom item reports a choice as a MenuEvent with its id and
// the window whose menu bar holds it. Loop thread only.
enum class PredefinedMenuItem { Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Hide, CloseWindow, Quit };

class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual std::uint16_t id() const = 0;
    virtual std::string title() const = 0;
    virtual bool is_enabled() const = 0;
    virtual bool is_checked() const = 0;
    virtual void set_title(const std::string& title) = 0;
    // A disabled item stays visible but cannot be chosen.
    virtual void set_enabled(bool enabled) = 0;
    virtual void set_checked(bool checked) = 0;
};

struct MenuItemAttributes {
    std::uint16_t id = 0;
    std::string title;
    bool enabled = true;
    bool checked = false;
    // Chooses the item while its window has the keyboard.
    std::optional<Accelerator> accelerator;
};

class Menu {
public:
    virtual ~Menu() = default;
    virtual std::shared_ptr<MenuItem> add_item(const MenuItemAttributes& attributes) = 0;
    virtual void add_predefined(PredefinedMenuItem item) = 0;
    virtual std::shared_ptr<Menu> add_submenu(const std::string& title, bool enabled) = 0;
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
    // The window's own menu bar, made by the target's new_menu_bar; shown
    // from the start. One window per menu bar.
    std::shared_ptr<Menu> menu;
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
    virtual bool is_fullscreen() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_maximizable() const = 0;
    virtual bool is_minimizable() const = 0;
    virtual bool is_closable() const = 0;
    virtual bool is_menu_bar_shown() const = 0;
    virtual Theme theme() const = 0;
    virtual NativeHandle native_handle() const = 0;
    // The monitor that holds the largest part of the window, or the nearest
    // one; always present while a display exists.
    virtual Monitor current_monitor() const = 0;

    virtual void set_title(const std::string& title) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void set_resizable(bool resizable) = 0;
    virtual void set_maximizable(bool maximizable) = 0;
    virtual void set_minimizable(bool minimizable) = 0;
    virtual void set_closable(bool closable) = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void set_minimized(bool minimized) = 0;
    virtual void set_decorations(bool decorations) = 0;
    virtual void set_always_on_top(bool always_on_top) = 0;
    virtual void set_content_protected(bool content_protected) = 0;
    virtual void set_skip_taskbar(bool skip) = 0;
    // Full screen on the window's current monitor, or windowed.
    virtual void set_fullscreen(bool fullscreen) = 0;
    // Size and position changes take the window out of the maximised state.
    virtual void set_inner_size(SizeValue size) = 0;
    // Absent removes the bound; the current size is applied again under it.
    virtual void set_min_inner_size(std::optional<SizeValue> size) = 0;
    virtual void set_max_inner_size(std::optional<SizeValue> size) = 0;
    virtual void set_outer_position(PositionValue position) = 0;
    // Brings a visible, not minimised window to the foreground.
    virtual void focus() = 0;
    // Absent stops a pending request.
    virtual void request_user_attention(std::optional<UserAttentionType> type) = 0;
    virtual void set_icon(std::shared_ptr<const Icon> icon) = 0;
    virtual std::expected<void, std::string> set_cursor_grab(bool grab) = 0;
    virtual void set_cursor_visible(bool visible) = 0;
    virtual void set_cursor_icon(CursorShape shape) = 0;
    // Relative to the client area.
    virtual std::expected<void, std::string> set_cursor_position(PositionValue position) = 0;
    virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
    // A system move with the mouse, until the button is released.
    virtual std::expected<void, std::string> drag_window() = 0;
    // Shows the menu bar the window was built with (none: nothing happens);
    // hiding keeps the menu for a later show.
    virtual void show_menu_bar() = 0;
    virtual void hide_menu_bar() = 0;
    virtual void request_redraw() = 0;
};

// The system's plain-text clipboard. Loop thread only.
struct ClipboardFailure {
    enum class Kind { ContentNotAvailable, NotSupported, Occupied, ConversionFailure, Unknown };
    Kind kind = Kind::Unknown;
    std::string description;  // for Unknown
};

using ClipboardText = std::expected<std::string, ClipboardFailure>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Fails with ContentNotAvailable when the clipboard holds no text. Waits
    // for the clipboard's owner without returning to the loop: for callers
    // that are on the loop thread themselves.
    virtual ClipboardText read_text() = 0;
    // Asks the owner and returns at once; `done` runs on the loop thread once
    // the owner has answered (perhaps before this returns), while the loop
    // goes on handling events. Dropped uncalled when the loop ends first.
    virtual void request_text(std::move_only_function<void(ClipboardText)> done) = 0;
    // Replaces every format the clipboard held; the text is kept as given,
    // not copied again.
    virtual std::expected<void, ClipboardFailure> write_text(std::string text) = 0;
};

// Native file dialogs and message boxes. They are shown without blocking
// the loop: the loop goes on while the user decides, and the answer comes
// once, on the loop thread, through the callback. Loop thread only.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.png"
    bool operator==(const FileFilter&) const = default;
};

enum class FileDialogKind { OpenFile, OpenFiles, OpenFolder, OpenFolders, SaveFile };

struct FileDialogOptions {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::optional<std::string> title;  // none: the dialog's own caption
    std::vector<FileFilter> filters;
    std::optional<std::filesystem::path> start_directory;
    std::optional<std::string> file_name;
    // The parent window; one that no longer exists leaves the dialog without one.
    std::optional<NativeHandle> owner;
};

// The picked paths in the dialog's order; none when the user cancelled or
// the dialog could not be shown.
using FileDialogAnswer = std::optional<std::vector<std::filesystem::path>>;

enum class MessageLevel { Info, Warning, Error };

struct MessageButtons {
    enum class Kind { Ok, OkCancel, YesNo, CustomOk, CustomOkCancel };
    Kind kind = Kind::Ok;
    std::string affirmative;  // the custom labels, shown as given
    std::string negative;
    bool operator==(const MessageButtons&) const = default;
};

struct MessageBoxOptions {
    std::string title;
    std::string message;  // plain text
    MessageLevel level = MessageLevel::Info;
    MessageButtons buttons;
    std::optional<NativeHandle> owner;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void show_file_dialog(FileDialogOptions options,
                                  std::move_only_function<void(FileDialogAnswer)> done) = 0;
    // True only for the affirmative button; every other way of closing the
    // box, and a box that could not be shown, answers false.
    virtual void show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) = 0;
};

// What a successful registration hands back; unregistration takes it.
struct RegisteredHotkey {
    Accelerator accelerator;
    std::uint16_t id() const { return accelerator.id(); }
    bool operator==(const RegisteredHotkey&) const = default;
};

// System-wide hotkeys; each press is reported as a HotkeyEvent with the
// accelerator's id. Loop thread only.
class HotkeyManager {
public:
    virtual ~HotkeyManager() = default;
    // "hotkey already registered: {}" for an accelerator it holds; the
    // system's refusal otherwise.
    virtual std::expected<RegisteredHotkey, std::string> register_hotkey(const Accelerator& accelerator) = 0;
    // Forgets the hotkey and releases it without looking at the answer.
    virtual std::expected<void, std::string> unregister_hotkey(const RegisteredHotkey& hotkey) = 0;
    virtual std::expected<void, std::string> unregister_all() = 0;
    virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

// One HTTP exchange of a custom URI scheme, in the toolkit's plain form.
struct HttpRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    // Why the body was not read whole: it passed the builder's
    // max_scheme_body_bytes, or the client's memory budget had no room.
    // `body` is then empty.
    enum class BodyFault { None, TooLarge, NoRoom };
    BodyFault body_fault = BodyFault::None;
};
// A body made as the webview pulls it, so that a large file is never held
// whole. `read` fills a prefix of the span and answers how many bytes it wrote;
// it is called on the loop thread until `length` bytes came, and must not
// block. An error, or an end before `length`, fails the page's request.
struct HttpBodyStream {
    std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)> read;
    std::uint64_t length = 0;
};
struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    // When present it is the body, and `body` is unused.
    std::optional<HttpBodyStream> stream;
};
// Absent means the handler failed: the page's request fails.
using SchemeHandler = std::function<std::optional<HttpResponse>(HttpRequest)>;

struct FileDrop {
    enum class Kind { Hover, Drop, Cancelled };
    Kind kind = Kind::Drop;
    std::vector<std::filesystem::path> paths;
};

// A posted message that was not read: the text the page's console is told
// and, for one that its page's room could not hold, the bytes it lacked
// and its two ends, from which its call's ids may still be read (the whole
// text when it is short).
struct UnreadPageMessage {
    std::string reason;
    std::uint64_t lacking = 0;
    std::string head;
    std::string tail;
};
using PageMessageRead = std::expected<base::Held<std::string>, UnreadPageMessage>;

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
    // Only the top frame's own document reaches it; sub-frames have no route.
    std::function<void(NativeWindowId, std::string)> ipc_handler;
    // Where a posted message's bytes are counted while it is read and
    // handled: its page's share of the client's budget. Unset: the budget.
    std::function<base::Account(NativeWindowId)> message_account;
    // When set, used in place of ipc_handler: given the message with the
    // room its text holds, or what is known of one that was not read.
    std::function<void(NativeWindowId, PageMessageRead)> held_ipc_handler;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    // A request body is read away from the loop thread, its bytes reserved
    // from the client's memory budget, and never past this many bytes.
    std::uint64_t max_scheme_body_bytes = UINT64_MAX;
    // A page message is judged by its length before it is converted, and
    // one longer than this many bytes (of UTF-8) never reaches ipc_handler:
    // the page's console is told why instead.
    std::uint64_t max_page_message_bytes = UINT64_MAX;
    // Run in the top frame at document start, in this order, before any page script.
    std::vector<std::string> initialization_scripts;
    bool clipboard = false;
    // What to check when the top document cannot be loaded, shown with the
    // address and the reason in its place. Empty: the webview's own page.
    std::string load_failure_hint;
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
    // The same, with `done` finished once the page has run the script (or
    // failed to); a sender holds its next scripts back on it.
    virtual void evaluate_script(const std::string& script, EvaluationDone done) {
        evaluate_script(script);
        done.finish();
    }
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
    // An empty menu bar, to be filled and then given to one window.
    virtual std::shared_ptr<Menu> new_menu_bar() = 0;
    virtual Clipboard& clipboard() = 0;
    virtual HotkeyManager& hotkeys() = 0;
    virtual Dialogs& dialogs() = 0;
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
