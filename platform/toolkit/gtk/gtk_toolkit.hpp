#pragma once
// The GTK 3 + WebKitGTK backend: GTK runs on the loop thread only; other
// threads reach it through the proxy's queue, which wakes the loop with an
// idle source.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>

#include "platform/toolkit/gtk/gobject_ptr.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace zavik::platform::toolkit::gtk {

class GtkEventLoop;

// The loop's event path; windows and webviews hold it shared so that they
// may outlive the loop object.
struct LoopCore {
    EventFunction function;
    ControlFlow flow;
    WindowTarget* target = nullptr;
    std::deque<Event> pending;
    bool dispatching = false;
    bool exiting = false;
    bool running = false;

    // Hands the event on, or queues it while an event is being handled, so
    // that the event function is never entered twice ("destroy" and other
    // signals are emitted synchronously from inside our own calls).
    void emit(Event event);
};

// What every item of one menu bar shares: the loop, the keyboard shortcuts
// and the window that the bar was given to (none before).
struct MenuHost {
    std::shared_ptr<LoopCore> core;
    gobject_ptr<GtkAccelGroup> accelerators;
    GtkWindow* window = nullptr;
    NativeWindowId window_id = 0;
};

class GtkToolkitMenuItem final : public MenuItem {
public:
    GtkToolkitMenuItem(std::shared_ptr<MenuHost> host, gobject_ptr<GtkWidget> shell, MenuItemAttributes attributes);
    ~GtkToolkitMenuItem() override;
    GtkToolkitMenuItem(const GtkToolkitMenuItem&) = delete;
    GtkToolkitMenuItem& operator=(const GtkToolkitMenuItem&) = delete;

    std::uint16_t id() const override { return attributes_.id; }
    std::string title() const override { return attributes_.title; }
    bool is_enabled() const override { return attributes_.enabled; }
    bool is_checked() const override { return attributes_.checked; }
    void set_title(const std::string& title) override;
    void set_enabled(bool enabled) override;
    void set_checked(bool checked) override;

    GtkWidget* widget() const { return widget_.get(); }

private:
    static void on_activate(GtkMenuItem*, gpointer self);
    // A check item while checked, a plain one otherwise, in the same place.
    void build();

    std::shared_ptr<MenuHost> host_;
    gobject_ptr<GtkWidget> shell_;
    gobject_ptr<GtkWidget> widget_;
    MenuItemAttributes attributes_;
    bool updating_ = false;  // activations that our own calls cause
};

class GtkToolkitMenu final : public Menu {
public:
    GtkToolkitMenu(std::shared_ptr<MenuHost> host, gobject_ptr<GtkWidget> shell);
    ~GtkToolkitMenu() override;
    GtkToolkitMenu(const GtkToolkitMenu&) = delete;
    GtkToolkitMenu& operator=(const GtkToolkitMenu&) = delete;

    std::shared_ptr<MenuItem> add_item(const MenuItemAttributes& attributes) override;
    void add_predefined(PredefinedMenuItem item) override;
    std::shared_ptr<Menu> add_submenu(const std::string& title, bool enabled) override;

    GtkWidget* widget() const { return shell_.get(); }
    const std::shared_ptr<MenuHost>& host() const { return host_; }

private:
    static void on_predefined(GtkMenuItem* item, gpointer self);

    std::shared_ptr<MenuHost> host_;
    gobject_ptr<GtkWidget> shell_;
    // Kept alive with the bar: their signal handlers point at them.
    std::vector<std::shared_ptr<GtkToolkitMenuItem>> items_;
    std::vector<std::shared_ptr<GtkToolkitMenu>> submenus_;
    std::vector<gobject_ptr<GtkWidget>> fixed_;
};

class GtkToolkitWindow final : public Window {
public:
    GtkToolkitWindow(std::shared_ptr<LoopCore> core, NativeWindowId id, const WindowAttributes& attributes);
    ~GtkToolkitWindow() override;

    NativeWindowId id() const override { return id_; }
    PixelSize inner_size() const override;
    PixelSize outer_size() const override;
    std::optional<PixelPosition> inner_position() const override;
    PixelPosition outer_position() const override;
    double scale_factor() const override;
    std::string title() const override;
    bool is_visible() const override;
    bool is_resizable() const override;
    bool is_decorated() const override;
    bool is_fullscreen() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;
    bool is_focused() const override;
    bool is_maximizable() const override { return maximizable_; }
    bool is_minimizable() const override { return minimizable_; }
    bool is_closable() const override { return closable_; }
    bool is_menu_bar_shown() const override { return menu_ && gtk_widget_get_visible(menu_->widget()); }
    Theme theme() const override;
    NativeHandle native_handle() const override;
    Monitor current_monitor() const override;

    void set_title(const std::string& title) override;
    void set_visible(bool visible) override;
    void set_resizable(bool resizable) override;
    void set_maximizable(bool maximizable) override;
    void set_minimizable(bool minimizable) override;
    void set_closable(bool closable) override;
    void set_maximized(bool maximized) override;
    void set_minimized(bool minimized) override;
    void set_decorations(bool decorations) override;
    void set_always_on_top(bool always_on_top) override;
    void set_content_protected(bool content_protected) override;
    void set_skip_taskbar(bool skip) override;
    void set_fullscreen(bool fullscreen) override;
    void set_inner_size(SizeValue size) override;
    void set_min_inner_size(std::optional<SizeValue> size) override;
    void set_max_inner_size(std::optional<SizeValue> size) override;
    void set_outer_position(PositionValue position) override;
    void focus() override;
    void request_user_attention(std::optional<UserAttentionType> type) override;
    void set_icon(std::shared_ptr<const Icon> icon) override;
    std::expected<void, std::string> set_cursor_grab(bool grab) override;
    void set_cursor_visible(bool visible) override;
    void set_cursor_icon(CursorShape shape) override;
    std::expected<void, std::string> set_cursor_position(PositionValue position) override;
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override;
    std::expected<void, std::string> drag_window() override;
    void show_menu_bar() override;
    void hide_menu_bar() override;
    void request_redraw() override;

    GtkWindow* widget() const { return GTK_WINDOW(window_.get()); }
    // The window's content (a webview) goes below the menu bar.
    void set_content(GtkWidget* content);

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_allocated(GtkWidget*, GdkRectangle*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    static void on_desktop_theme(GObject*, GParamSpec*, gpointer self);
    static Theme desktop_theme();

    int scale() const;
    // Window-manager functions (maximise, minimise, close buttons) and the
    // geometry hints, applied again whenever GTK may have reset them.
    void apply_functions();
    void apply_geometry_hints();
    void apply_cursor();
    GdkWindowState gdk_state() const;

    std::shared_ptr<LoopCore> core_;
    NativeWindowId id_;
    gobject_ptr<GtkWidget> window_;
    gobject_ptr<GtkWidget> layout_;  // menu bar above the content
    std::shared_ptr<GtkToolkitMenu> menu_;
    PixelSize last_size_;
    PixelPosition last_position_;
    bool closable_ = true;
    bool maximizable_ = true;
    bool minimizable_ = true;
    bool content_protected_ = false;
    bool cursor_visible_ = true;
    CursorShape cursor_shape_ = CursorShape::Default;
    bool cursor_grabbed_ = false;
    // In GTK's units (device pixels divided by the integer scale).
    std::optional<std::pair<int, int>> min_size_;
    std::optional<std::pair<int, int>> max_size_;
    std::optional<Theme> theme_;
    Theme last_theme_ = Theme::Light;  // the desktop's, as last reported
};

// The CLIPBOARD selection as UTF-8 text.
class GtkTextClipboard final : public Clipboard {
public:
    ClipboardText read_text() override;
    void request_text(std::move_only_function<void(ClipboardText)> done) override;
    std::expected<void, ClipboardFailure> write_text(std::string text) override;

    using Pending = std::map<std::uint64_t, std::move_only_function<void(ClipboardText)>>;

private:
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
    std::uint64_t next_read_ = 0;
};

// Hotkeys as passive key grabs on the root window, seen through a GDK event
// filter; each is grabbed once per lock-modifier combination so that NumLock
// and CapsLock do not hide it.
class GtkHotkeys final : public HotkeyManager {
public:
    explicit GtkHotkeys(std::shared_ptr<LoopCore> core);
    ~GtkHotkeys() override;
    GtkHotkeys(const GtkHotkeys&) = delete;
    GtkHotkeys& operator=(const GtkHotkeys&) = delete;

    std::expected<RegisteredHotkey, std::string> register_hotkey(const Accelerator& accelerator) override;
    std::expected<void, std::string> unregister_hotkey(const RegisteredHotkey& hotkey) override;
    std::expected<void, std::string> unregister_all() override;
    bool is_registered(const Accelerator& accelerator) const override;

private:
    struct Grab {
        Accelerator accelerator;
        unsigned keycode = 0;
        unsigned modifiers = 0;  // X modifier mask
    };
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
    void ungrab(const Grab& grab);

    std::shared_ptr<LoopCore> core_;
    std::map<std::uint16_t, Grab> grabs_;
    bool filtering_ = false;
};

struct MessageBoxWork;

// GTK dialogs, transient for the owner window when it is one of ours. Each
// answers once: by its response, or as cancelled when it is destroyed
// without one (its owner closed, the loop ended).
class GtkDialogs final : public Dialogs {
public:
    GtkDialogs();
    ~GtkDialogs() override;
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    void show_file_dialog(FileDialogOptions options, std::move_only_function<void(FileDialogAnswer)> done) override;
    // Built on a later turn of the loop, one box a turn, and a long message
    // handed to its box a part a turn: many boxes asked at once, or a long
    // message, never hold the loop for long. A box whose owner closed
    // before it was built answers as cancelled.
    void show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) override;

private:
    std::shared_ptr<MessageBoxWork> work_;
};

std::optional<Monitor> monitor_of(GdkMonitor* monitor);
gobject_ptr<GdkPixbuf> pixbuf_from_icon(const Icon& icon);

class GtkEventLoop final : public EventLoop, public WindowTarget {
public:
    GtkEventLoop();
    ~GtkEventLoop() override;

    std::shared_ptr<LoopProxy> proxy() override;
    WindowTarget& target() override { return *this; }
    int run(EventFunction function) override;

    std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowAttributes& attributes) override;
    std::shared_ptr<BrowsingContext> new_browsing_context(std::optional<std::filesystem::path> data_folder,
                                                          bool automation) override;
    std::expected<std::shared_ptr<Webview>, std::string> build_webview(
        std::shared_ptr<Window> window, WebviewBuilder builder, std::shared_ptr<BrowsingContext> context) override;
    std::optional<Monitor> primary_monitor() const override;
    std::vector<Monitor> available_monitors() const override;
    std::shared_ptr<Menu> new_menu_bar() override;
    Clipboard& clipboard() override { return clipboard_; }
    HotkeyManager& hotkeys() override { return *hotkeys_; }
    Dialogs& dialogs() override { return dialogs_; }

private:
    class Proxy;
    std::shared_ptr<Proxy> proxy_;
    std::shared_ptr<LoopCore> core_;
    NativeWindowId next_id_ = 1;
    GtkTextClipboard clipboard_;
    GtkDialogs dialogs_;
    std::unique_ptr<GtkHotkeys> hotkeys_;
};

}  // namespace zavik::platform::toolkit::gtk
