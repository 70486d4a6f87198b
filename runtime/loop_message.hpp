/*
 * Defines the work posted to the event loop as nested variants: a LoopMessage holds one
 * alternative, and the window and page alternatives pair a WindowId with a further variant saying
 * what to do. Setters carry their new value and no reply channel, while getters carry a
 * ReplySender through which the answer goes back to the asker. Callables are held as
 * move_only_function, so a message variant that can hold one may be moved but not copied. Window
 * kinds are tied to variant positions by compile-time checks, so a struct, its number and its
 * place in the list have to change together.
 */
#pragma once
// The messages through which every thread reaches the loop thread. Each
// window-message kind carries its kind number; dispatch handles each one.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "config/window_url.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "runtime/channels.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/size_position.hpp"

namespace zavik::runtime {

// The platform's raw window handle record (on X11 the XID and display).
using NativeWindowHandle = toolkit::NativeHandle;
using UserAttentionType = toolkit::UserAttentionType;
using CursorShape = toolkit::CursorShape;

// One change of a menu item, in this order.
struct MenuItemChange {
    struct Enabled {
        bool enabled = false;
    };
    struct Title {
        std::string title;
    };
    struct Checked {
        bool checked = false;
    };
    using Value = std::variant<Enabled, Title, Checked>;
    // A default-constructed change holds the first alternative, Enabled with false, so a change
    // left unfilled asks for a disabled item.
    Value value;
};

// One operation on one window; which window is meant is said outside, by ForWindow. A
// default-constructed message holds RunWithWebview with an empty function, so it has to be filled
// before it is sent.
struct WindowMessage {
    struct RunWithWebview {
        static constexpr std::uint8_t kind = 0;
        // The webview comes as a shared_ptr, so a callback that stores its copy keeps the webview
        // object alive after the call. Calling an empty move_only_function is undefined behaviour,
        // not a thrown exception as with std::function.
        std::move_only_function<void(std::shared_ptr<toolkit::Webview>)> run;
    };
    struct AddWindowListener {
        static constexpr std::uint8_t kind = 1;
        // The sender picks the id before the message leaves, so registering a listener needs no
        // reply.
        ListenerId id;
        WindowEventHandler handler;
    };
    struct AddMenuListener {
        static constexpr std::uint8_t kind = 2;
        ListenerId id;
        MenuEventHandler handler;
    };
    struct PageUrl {
        static constexpr std::uint8_t kind = 3;
        ReplySender<base::Url> reply;
    };
    struct ScaleFactor {
        static constexpr std::uint8_t kind = 4;
        ReplySender<double> reply;
    };
    struct InnerPosition {
        static constexpr std::uint8_t kind = 5;
        // Both position queries can report a RuntimeError; the size queries below answer with a
        // plain value and have no room for one.
        ReplySender<std::expected<PhysicalPosition, RuntimeError>> reply;
    };
    struct OuterPosition {
        static constexpr std::uint8_t kind = 6;
        ReplySender<std::expected<PhysicalPosition, RuntimeError>> reply;
    };
    struct InnerSize {
        static constexpr std::uint8_t kind = 7;
        ReplySender<PhysicalSize> reply;
    };
    struct OuterSize {
        static constexpr std::uint8_t kind = 8;
        ReplySender<PhysicalSize> reply;
    };
    struct IsFullscreen {
        static constexpr std::uint8_t kind = 9;
        ReplySender<bool> reply;
    };
    struct IsMinimized {
        static constexpr std::uint8_t kind = 10;
        ReplySender<bool> reply;
    };
    struct IsMaximized {
        static constexpr std::uint8_t kind = 11;
        ReplySender<bool> reply;
    };
    struct IsFocused {
        static constexpr std::uint8_t kind = 12;
        ReplySender<bool> reply;
    };
    struct IsDecorated {
        static constexpr std::uint8_t kind = 13;
        ReplySender<bool> reply;
    };
    struct IsResizable {
        static constexpr std::uint8_t kind = 14;
        ReplySender<bool> reply;
    };
    struct IsMaximizable {
        static constexpr std::uint8_t kind = 15;
        ReplySender<bool> reply;
    };
    struct IsMinimizable {
        static constexpr std::uint8_t kind = 16;
        ReplySender<bool> reply;
    };
    struct IsClosable {
        static constexpr std::uint8_t kind = 17;
        ReplySender<bool> reply;
    };
    struct IsVisible {
        static constexpr std::uint8_t kind = 18;
        ReplySender<bool> reply;
    };
    struct WindowTitle {
        static constexpr std::uint8_t kind = 19;
        ReplySender<std::string> reply;
    };
    struct IsMenuBarShown {
        static constexpr std::uint8_t kind = 20;
        ReplySender<bool> reply;
    };
    struct CurrentMonitor {
        static constexpr std::uint8_t kind = 21;
        // An empty optional is the one way this reply can say that there is no monitor, as a
        // RuntimeError does not fit through the channel.
        ReplySender<std::optional<toolkit::Monitor>> reply;
    };
    struct PrimaryMonitor {
        static constexpr std::uint8_t kind = 22;
        ReplySender<std::optional<toolkit::Monitor>> reply;
    };
    struct AvailableMonitors {
        static constexpr std::uint8_t kind = 23;
        ReplySender<std::vector<toolkit::Monitor>> reply;
    };
    // Inside WindowMessage this name hides the alias of the same name at namespace scope, which is
    // why the reply spells out toolkit::NativeHandle.
    struct NativeWindowHandle {
        static constexpr std::uint8_t kind = 24;
        ReplySender<toolkit::NativeHandle> reply;
    };
    struct CurrentTheme {
        static constexpr std::uint8_t kind = 25;
        ReplySender<config::WindowTheme> reply;
    };
    // Has no fields: being the active alternative is the whole request.
    struct Center {
        static constexpr std::uint8_t kind = 26;
    };
    struct RequestUserAttention {
        static constexpr std::uint8_t kind = 27;
        // The request can be sent with no type at all, which the receiver has to tell apart from a
        // real UserAttentionType.
        std::optional<UserAttentionType> type;
    };
    struct SetResizable {
        static constexpr std::uint8_t kind = 28;
        // Defaults to off, here as in the other setters with this flag, so a sender that wants the
        // property on must say so.
        bool on = false;
    };
    struct SetMaximizable {
        static constexpr std::uint8_t kind = 29;
        bool on = false;
    };
    struct SetMinimizable {
        static constexpr std::uint8_t kind = 30;
        bool on = false;
    };
    struct SetClosable {
        static constexpr std::uint8_t kind = 31;
        bool on = false;
    };
    struct SetTitle {
        static constexpr std::uint8_t kind = 32;
        std::string title;
    };
    struct Maximize {
        static constexpr std::uint8_t kind = 33;
    };
    struct Unmaximize {
        static constexpr std::uint8_t kind = 34;
    };
    struct Minimize {
        static constexpr std::uint8_t kind = 35;
    };
    struct Unminimize {
        static constexpr std::uint8_t kind = 36;
    };
    struct ShowMenuBar {
        static constexpr std::uint8_t kind = 37;
    };
    struct HideMenuBar {
        static constexpr std::uint8_t kind = 38;
    };
    struct Show {
        static constexpr std::uint8_t kind = 39;
    };
    struct Hide {
        static constexpr std::uint8_t kind = 40;
    };
    // Never dispatched: the event loop takes it first.
    struct Close {
        // It still needs a number and a place in the list, because the order check runs over each
        // alternative whether or not dispatch sees it.
        static constexpr std::uint8_t kind = 41;
    };
    struct SetDecorations {
        static constexpr std::uint8_t kind = 42;
        bool on = false;
    };
    struct SetAlwaysOnTop {
        static constexpr std::uint8_t kind = 43;
        bool on = false;
    };
    struct SetContentProtected {
        static constexpr std::uint8_t kind = 44;
        bool on = false;
    };
    struct SetSize {
        static constexpr std::uint8_t kind = 45;
        Size size;
    };
    struct SetMinSize {
        static constexpr std::uint8_t kind = 46;
        // An absent size differs from a size of zero, so the receiver can tell a missing bound
        // from a bound of zero. SetMaxSize works the same way.
        std::optional<Size> size;
    };
    struct SetMaxSize {
        static constexpr std::uint8_t kind = 47;
        std::optional<Size> size;
    };
    struct SetPosition {
        static constexpr std::uint8_t kind = 48;
        Position position;
    };
    struct SetFullscreen {
        static constexpr std::uint8_t kind = 49;
        bool on = false;
    };
    struct SetFocus {
        static constexpr std::uint8_t kind = 50;
    };
    struct SetIcon {
        static constexpr std::uint8_t kind = 51;
        // Moving the pointer spares a copy of the image on its way to the loop thread, and const
        // keeps the receiver from altering an icon that the sender may still hold.
        std::shared_ptr<const toolkit::Icon> icon;
    };
    struct SetSkipTaskbar {
        static constexpr std::uint8_t kind = 52;
        bool on = false;
    };
    struct SetCursorGrab {
        static constexpr std::uint8_t kind = 53;
        bool on = false;
    };
    struct SetCursorVisible {
        static constexpr std::uint8_t kind = 54;
        bool on = false;
    };
    struct SetCursorIcon {
        static constexpr std::uint8_t kind = 55;
        CursorShape shape = CursorShape::Default;
    };
    struct SetCursorPosition {
        static constexpr std::uint8_t kind = 56;
        Position position;
    };
    struct SetIgnoreCursorEvents {
        static constexpr std::uint8_t kind = 57;
        bool on = false;
    };
    struct StartDragging {
        static constexpr std::uint8_t kind = 58;
    };
    // Executed before the window lookup, under the table's exclusive borrow.
    struct ChangeMenuItem {
        static constexpr std::uint8_t kind = 59;
        // Sixteen bits hold the ids 0 to 65535. A wider integer assigned here is reduced modulo
        // 65536, so 65537 would arrive as 1 and name another item.
        std::uint16_t item_id = 0;
        MenuItemChange change;
    };
    struct RequestRepaint {
        static constexpr std::uint8_t kind = 60;
    };

    // In kind order: the index of an alternative is its kind.
    using Value = std::variant<RunWithWebview, AddWindowListener, AddMenuListener, PageUrl, ScaleFactor, InnerPosition,
                               OuterPosition, InnerSize, OuterSize, IsFullscreen, IsMinimized, IsMaximized, IsFocused,
                               IsDecorated, IsResizable, IsMaximizable, IsMinimizable, IsClosable, IsVisible,
                               WindowTitle, IsMenuBarShown, CurrentMonitor, PrimaryMonitor, AvailableMonitors,
                               NativeWindowHandle, CurrentTheme, Center, RequestUserAttention, SetResizable,
                               SetMaximizable, SetMinimizable, SetClosable, SetTitle, Maximize, Unmaximize, Minimize,
                               Unminimize, ShowMenuBar, HideMenuBar, Show, Hide, Close, SetDecorations, SetAlwaysOnTop,
                               SetContentProtected, SetSize, SetMinSize, SetMaxSize, SetPosition, SetFullscreen,
                               SetFocus, SetIcon, SetSkipTaskbar, SetCursorGrab, SetCursorVisible, SetCursorIcon,
                               SetCursorPosition, SetIgnoreCursorEvents, StartDragging, ChangeMenuItem, RequestRepaint>;
    // A moved-from variant keeps its index, so kind() gives the same number after the payload has
    // been moved out.
    Value value;

    // Out of line, as is LoopMessage's constructor: instantiated inline, the
    // visit and the moves of this variant cost every including file seconds.
    std::uint8_t kind() const;
};

namespace detail {
// Expands to one comparison for each index and joins them with &&, so a single mismatch makes the
// result false. For I = 3 it checks that the fourth alternative, PageUrl, has kind 3. Swapping two
// entries of the list without swapping their numbers therefore stops the build.
template <std::size_t... I>
constexpr bool kinds_in_order(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, WindowMessage::Value>::kind == I) && ...);
}
}  // namespace detail
// Pins the count, because the order check looks only at the indices it is given: a 62nd
// alternative at the end would escape it. Adding a kind means raising both 61s. Kinds are uint8_t,
// so a 256 would be stored as 0 and fail the order check.
static_assert(std::variant_size_v<WindowMessage::Value> == 61);
static_assert(detail::kinds_in_order(std::make_index_sequence<61>{}));

// Work for the page inside a window. These alternatives carry no kind numbers, so code has to tell
// them apart by type or by variant index.
struct PageMessage {
    struct RunScript {
        std::string script;
        // Finished once the page has run it, or when it is dropped on its way.
        toolkit::EvaluationDone done{};
    };
    struct FocusChanged {
        bool focused = false;
    };
    struct PrintPage {};

    using Value = std::variant<RunScript, FocusChanged, PrintPage>;
    Value value;
};

// A global-shortcut question for the loop thread's hotkey manager; each
// carries the reply channel made for that one call.
struct ShortcutRequest {
    struct IsRegistered {
        static constexpr std::uint8_t kind = 0;
        toolkit::Accelerator accelerator;
        // The reply holds true or false and nothing else, so unlike the other three requests this
        // one cannot report a failure.
        ReplySender<bool> reply;
    };
    struct Register {
        static constexpr std::uint8_t kind = 1;
        toolkit::Accelerator accelerator;
        // On success the caller gets the RegisteredHotkey that Unregister asks for. It has to be
        // kept, since Unregister takes no accelerator in its place.
        ReplySender<std::expected<toolkit::RegisteredHotkey, RuntimeError>> reply;
    };
    struct Unregister {
        static constexpr std::uint8_t kind = 2;
        toolkit::RegisteredHotkey hotkey;
        ReplySender<std::expected<void, RuntimeError>> reply;
    };
    struct UnregisterAll {
        static constexpr std::uint8_t kind = 3;
        ReplySender<std::expected<void, RuntimeError>> reply;
    };
    using Value = std::variant<IsRegistered, Register, Unregister, UnregisterAll>;
    // The kind numbers 0 to 3 follow the order of this list and are kept in step by hand; the
    // compile-time checks above cover WindowMessage alone.
    Value value;
};

// Builds a window's record on the loop thread; runnable once.
using BuildHandler = std::move_only_function<std::expected<WindowRecord, RuntimeError>(
    toolkit::WindowTarget&, const std::shared_ptr<WebContextStore>&)>;

// Yields the label and the attributes of a window without a webview.
using PlainWindowBuild = std::move_only_function<std::pair<std::string, toolkit::WindowAttributes>()>;

// Deriving from toolkit::UserEvent lets the toolkit carry a message without knowing these types.
// Code that is handed the base has to get back to LoopMessage before it can read the value.
struct LoopMessage final : toolkit::UserEvent {
    struct Job {
        // Takes no argument and returns nothing, so a job with a result must bring its own channel
        // among its captures.
        std::move_only_function<void()> run;
    };
    struct ForWindow {
        // Names the window by id, so a message on its way does not keep the window alive, and the
        // receiver must cope with an id whose window has gone.
        WindowId window_id = 0;
        WindowMessage message;
    };
    struct ForPage {
        WindowId window_id = 0;
        PageMessage message;
    };
    struct BuildWebviewWindow {
        // The sender fixes the id before the window exists. Unlike BuildPlainWindow this message
        // has no reply field, so the error that the build may return is not sent back through it.
        WindowId window_id = 0;
        BuildHandler build;
    };
    // No operation of the system sends it; the runtime answers it all the
    // same: a weak reference to the built window, or CreateWindow.
    struct BuildPlainWindow {
        WindowId window_id = 0;
        PlainWindowBuild build;
        // The weak reference gives the caller no ownership: it has to be locked for each use, and
        // locking yields null once the window is destroyed.
        ReplySender<std::expected<std::weak_ptr<toolkit::Window>, RuntimeError>> reply;
    };
    struct AppPayload {
        // std::any accepts only copyable contents, so a move-only payload needs a wrapper such as
        // a shared_ptr. The reader must cast to the exact type that was stored.
        std::any payload;
    };
    using ShortcutRequest = runtime::ShortcutRequest;

    using Value =
        std::variant<Job, ForWindow, ForPage, BuildWebviewWindow, BuildPlainWindow, ShortcutRequest, AppPayload>;
    Value value;

    // Value converts from each of its alternatives, so LoopMessage(LoopMessage::Job{...}) works
    // directly. Declaring this constructor also removes the default one, so the content must be
    // given at construction.
    explicit LoopMessage(Value v);
};

}  // namespace zavik::runtime
