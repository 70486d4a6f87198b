/*
 * Wraps one GTK 3 toplevel window and translates in both directions: requests become GTK, GDK or
 * X11 calls, and GTK signals become WindowEvents sent through the shared LoopCore. GTK counts in
 * logical units, so getters multiply by the integer scale factor to report pixels, and setters
 * divide pixel input by it. Function hints, cursor and window state live on the GdkWindow, which
 * exists only once the widget is realized; flags and cursor are therefore kept in members and
 * applied again on realize. The last reported position, size and theme are remembered so that
 * repeated signals do not become repeated events. Signal handlers carry a raw pointer to the
 * object, which the destructor has to disconnect.
 */
#include <array>
#include <cmath>
#include <string_view>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

// Rounds to the nearest whole GTK unit, with halves going away from zero: 800.5 becomes 801 and
// -0.5 becomes -1.
int logical(double value) { return static_cast<int>(std::lround(value)); }

// The cursor names of the 35 shapes, in CursorShape order; GDK maps them to
// the theme's cursors or the X cursor font.
constexpr std::array<const char*, 35> kCursorNames = {
    "default",   "crosshair", "pointer",   "default",   "move",      "text",      "wait",
    "help",      "progress",  "not-allowed", "context-menu", "cell",  "vertical-text", "alias",
    "copy",      "no-drop",   "grab",      "grabbing",  "all-scroll", "zoom-in",  "zoom-out",
    "e-resize",  "n-resize",  "ne-resize", "nw-resize", "s-resize",  "se-resize", "sw-resize",
    "w-resize",  "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "col-resize", "row-resize",
};

}  // namespace

// Expects tightly packed RGBA rows, eight bits per channel, so the row stride is width * 4: a 32
// by 32 icon has a stride of 128 and needs 4096 bytes. g_bytes_new copies the pixels, which leaves
// the result independent of the Icon's lifetime.
gobject_ptr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = gobject_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4)));
    // The pixbuf holds its own reference to the bytes, so only ours is dropped here.
    g_bytes_unref(bytes);
    return pixbuf;
}

// State is set up first, signals are connected next and the window is shown last. The handlers are
// thus in place for the first realize and allocation, while the earlier setup calls do not reach
// them.
GtkToolkitWindow::GtkToolkitWindow(std::shared_ptr<LoopCore> core, NativeWindowId id,
                                   const WindowAttributes& attributes)
    : core_(std::move(core)), id_(id), window_(gobject_ptr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      closable_(attributes.closable), maximizable_(attributes.maximizable), minimizable_(attributes.minimizable),
      content_protected_(attributes.content_protected), theme_(attributes.theme) {
    auto* window = widget();
    // The runtime has held what the page chose to the display; an X error
    // of these requests is never fatal.
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    // A GtkWindow accepts a single child, so this vertical box is that child and stacks the menu
    // bar above the content.
    layout_ = gobject_ptr<GtkWidget>::ref(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window), layout_.get());
    gtk_widget_show(layout_.get());
    // A widget can have only one parent, so a menu that already sits in a container or already
    // serves a window is left out, and this window then has no menu bar. A menu of another toolkit
    // type fails the cast and is left out as well.
    if (auto menu = std::dynamic_pointer_cast<GtkToolkitMenu>(attributes.menu);
        menu && !gtk_widget_get_parent(menu->widget()) && !menu->host()->window) {
        menu_ = std::move(menu);
        gtk_box_pack_start(GTK_BOX(layout_.get()), menu_->widget(), FALSE, FALSE, 0);
        gtk_widget_show(menu_->widget());
        // Menu shortcuts work only in windows that have the accelerator group attached.
        gtk_window_add_accel_group(window, menu_->host()->accelerators.get());
        menu_->host()->window = window;
        menu_->host()->window_id = id_;
    }
    gtk_window_set_title(window, attributes.title.c_str());
    auto size = attributes.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(window, logical(size.width), logical(size.height));
    gtk_window_set_resizable(window, attributes.resizable);
    // GTK sizes a non-resizable window from its size request and not from the default size.
    // Without this request it would shrink to what its content asks for.
    if (!attributes.resizable) {
        gtk_widget_set_size_request(window_.get(), logical(size.width), logical(size.height));
    }
    if (attributes.min_inner_size) {
        const auto& min = *attributes.min_inner_size;
        // Limits are stored in GTK units because apply_geometry_hints rebuilds the complete set of
        // hints from both members each time one of them changes.
        min_size_ = {logical(min.width), logical(min.height)};
    }
    if (attributes.max_inner_size) {
        const auto& max = *attributes.max_inner_size;
        max_size_ = {logical(max.width), logical(max.height)};
    }
    if (min_size_ || max_size_) {
        apply_geometry_hints();
    }
    if (attributes.position) {
        const auto& position = *attributes.position;
        gtk_window_move(window, logical(position.x), logical(position.y));
    }
    gtk_window_set_decorated(window, attributes.decorations);
    gtk_window_set_deletable(window, attributes.closable);
    gtk_window_set_keep_above(window, attributes.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, attributes.skip_taskbar);
    if (attributes.transparent) {
        // The visual has to be chosen before the window is realized, since an X window cannot
        // change its visual later. A screen without an RGBA visual keeps the default one.
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get()))) {
            gtk_widget_set_visual(window_.get(), visual);
        }
        // Stops GTK from painting the themed background, which would cover the transparent areas.
        gtk_widget_set_app_paintable(window_.get(), TRUE);
    }
    if (attributes.icon) {
        set_icon(attributes.icon);
    }
    // Before the window is mapped, GTK remembers maximize and fullscreen requests and applies them
    // when it is shown.
    if (attributes.maximized) {
        gtk_window_maximize(window);
    }
    if (attributes.fullscreen) {
        gtk_window_fullscreen(window);
    }
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&GtkToolkitWindow::on_delete), this);
    g_signal_connect(window_.get(), "configure-event", G_CALLBACK(&GtkToolkitWindow::on_configure), this);
    // After the default handler, which allocates the children.
    g_signal_connect_after(window_.get(), "size-allocate", G_CALLBACK(&GtkToolkitWindow::on_allocated), this);
    g_signal_connect(window_.get(), "destroy", G_CALLBACK(&GtkToolkitWindow::on_destroy), this);
    g_signal_connect(window_.get(), "notify::scale-factor", G_CALLBACK(&GtkToolkitWindow::on_scale), this);
    // By the time this handler runs the GdkWindow exists, which apply_functions and apply_cursor
    // both depend on.
    g_signal_connect_after(window_.get(), "realize", G_CALLBACK(&GtkToolkitWindow::on_realize), this);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // Recorded before the handlers are connected, so the first notification is compared with
        // the theme in force at creation. Two properties are watched because desktop_theme derives
        // its answer from both.
        last_theme_ = desktop_theme();
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(&GtkToolkitWindow::on_desktop_theme), this);
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkToolkitWindow::on_desktop_theme), this);
    }
    if (attributes.visible) {
        gtk_widget_show(window_.get());
    }
}

GtkToolkitWindow::~GtkToolkitWindow() {
    // The settings object is shared and outlives this window. Its handlers hold a raw pointer to
    // this object and must go before the object does.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_handlers_disconnect_by_data(settings, this);
    }
    if (menu_) {
        // Items that outlive the window report nothing.
        menu_->host()->window = nullptr;
    }
    // "destroy" is emitted right here; its handler only queues the event.
    gtk_widget_destroy(window_.get());
    // Disconnected only after the destroy call, so that on_destroy still gets to queue its event.
    // Should something else still hold the widget, its later signals no longer reach this object.
    g_signal_handlers_disconnect_by_data(window_.get(), this);
}

// Returning TRUE stops GTK's default response, which is to destroy the widget. A close request
// that arrives while closable_ is false is swallowed without an event.
gboolean GtkToolkitWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    if (window->closable_) {
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::CloseRequested});
    }
    return TRUE;  // the runtime decides, and destroys the window itself
}

// The event position is in GTK units: at scale 2, (100, 50) is reported as (200, 100). Configure
// events also arrive for pure size changes, and comparing with last_position_ keeps those from
// being reported as moves.
gboolean GtkToolkitWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    int scale = gtk_widget_get_scale_factor(window->window_.get());
    PixelPosition position{event->x * scale, event->y * scale};
    if (position != window->last_position_) {
        window->last_position_ = position;
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::Moved, .position = position});
    }
    // FALSE lets GTK's own configure handling continue, which it needs to take in the new size.
    return FALSE;
}

// A new size is reported once the window's content has been given it: at
// the configure event the webview still has its old allocation, and a
// listener that asks for the size would read that.
void GtkToolkitWindow::on_allocated(GtkWidget*, GdkRectangle*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    PixelSize size = window->inner_size();
    // Allocation also runs when only the content's layout changes, so an event is sent only if the
    // size in pixels differs from the last one reported.
    if (size != window->last_size_) {
        window->last_size_ = size;
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::Resized, .size = size});
    }
}

void GtkToolkitWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    // Never handled inside the drop that destroyed the window: queued
    // behind the event being handled, or handled on the next turn.
    auto core = window->core_;
    // The event carries just the window id, so it can be handled after the window object is gone.
    core->pending.push_back(WindowEvent{.window = window->id_, .kind = WindowEventKind::Destroyed});
    if (!core->dispatching) {
        // The idle source holds the core weakly: a pending callback does not keep the loop alive,
        // and if the core has gone by then, nothing is emitted.
        auto weak = std::make_unique<std::weak_ptr<LoopCore>>(core);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto core = static_cast<std::weak_ptr<LoopCore>*>(data)->lock()) {
                    core->emit(EventsDrained{});
                }
                // Runs once; each destroyed window that needs a wake-up adds its own source.
                return G_SOURCE_REMOVE;
            },
            weak.release(), [](gpointer data) {
                // GLib calls this when the source is removed, whether or not the callback ran, and
                // so frees the weak pointer released to it above.
                std::unique_ptr<std::weak_ptr<LoopCore>> owned(static_cast<std::weak_ptr<LoopCore>*>(data));
            });
    }
}

// Leaves last_size_ alone, so the next allocation still reports a resize if the pixel size
// changed: 800 by 600 units go from 800x600 pixels at scale 1 to 1600x1200 at scale 2.
void GtkToolkitWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    auto factor = window->scale_factor();
    auto size = window->inner_size();
    window->core_->emit(WindowEvent{
        .window = window->id_, .kind = WindowEventKind::ScaleFactorChanged, .size = size, .scale_factor = factor});
}

// Catches up on flags and cursor choices made before there was a GdkWindow. It also covers a later
// realize, which creates a new GdkWindow without them.
void GtkToolkitWindow::on_realize(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    window->apply_functions();
    window->apply_cursor();
}

// The floor of 1 matters because the setters divide by this value.
int GtkToolkitWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_.get())); }

void GtkToolkitWindow::apply_functions() {
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        return;  // applied on realize
    }
    // GDK_FUNC_ALL has to stand alone: combined with other bits it means everything except those
    // bits.
    if (maximizable_ && minimizable_ && closable_) {
        gdk_window_set_functions(gdk, GDK_FUNC_ALL);
        return;
    }
    // The positive list: window managers such as openbox ignore the "all
    // but these" form of the hint.
    int on = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
    // With only maximizing turned off, for example, the mask holds move, resize, minimize and
    // close.
    if (maximizable_) on |= GDK_FUNC_MAXIMIZE;
    if (minimizable_) on |= GDK_FUNC_MINIMIZE;
    if (closable_) on |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(on));
}

// Replaces the hints as a whole. A limit that is not set stays out of the mask, so its zero fields
// are ignored; with neither set the mask is 0 and earlier limits are lifted.
void GtkToolkitWindow::apply_geometry_hints() {
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    GdkGeometry hints{};
    int mask = 0;
    if (min_size_) {
        hints.min_width = min_size_->first;
        hints.min_height = min_size_->second;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (max_size_) {
        hints.max_width = max_size_->first;
        hints.max_height = max_size_->second;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(widget(), nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void GtkToolkitWindow::apply_cursor() {
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        return;
    }
    auto* display = gtk_widget_get_display(window_.get());
    gobject_ptr<GdkCursor> cursor;
    // Hiding takes precedence over the shape. cursor_shape_ is left untouched meanwhile, so
    // showing the cursor again brings back the last shape chosen.
    if (!cursor_visible_) {
        cursor = gobject_ptr<GdkCursor>::adopt(gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR));
    } else if (cursor_shape_ != CursorShape::Default) {
        // The enum value is the index into kCursorNames, so the order of the two must stay in
        // step. A name GDK cannot resolve gives null and ends up as the inherited cursor below.
        cursor = gobject_ptr<GdkCursor>::adopt(
            gdk_cursor_new_from_name(display, kCursorNames[static_cast<std::size_t>(cursor_shape_)]));
    }
    // No cursor: the parent's, the default arrow.
    gdk_window_set_cursor(gdk, cursor.get());
}

// Without a GdkWindow no flag is set, so fullscreen and minimized both read as false before
// realize.
GdkWindowState GtkToolkitWindow::gdk_state() const {
    auto* gdk = gtk_widget_get_window(window_.get());
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Reports the client area in pixels: 800 by 600 units at scale 2 give 1600 by 1200.
PixelSize GtkToolkitWindow::inner_size() const {
    int width = 0;
    int height = 0;
    gtk_window_get_size(widget(), &width, &height);
    int scale = gtk_widget_get_scale_factor(window_.get());
    return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

// Includes the window manager's frame. Before realize there is no frame to measure, so the inner
// size stands in for it.
PixelSize GtkToolkitWindow::outer_size() const {
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        return inner_size();
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gtk_widget_get_scale_factor(window_.get());
    return {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
}

// Gives the content's top-left corner in root window pixels, or nothing before realize.
// set_cursor_position builds on both results.
std::optional<PixelPosition> GtkToolkitWindow::inner_position() const {
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int scale = gtk_widget_get_scale_factor(window_.get());
    return PixelPosition{x * scale, y * scale};
}

// Before realize the position comes from what GTK has stored for the window; afterwards it is the
// corner of the frame.
PixelPosition GtkToolkitWindow::outer_position() const {
    int scale = gtk_widget_get_scale_factor(window_.get());
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(widget(), &x, &y);
        return {x * scale, y * scale};
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return {frame.x * scale, frame.y * scale};
}

double GtkToolkitWindow::scale_factor() const { return gtk_widget_get_scale_factor(window_.get()); }

std::string GtkToolkitWindow::title() const {
    // The name held by the X window comes first and GTK's own copy is the fallback. GTK returns
    // null for a title that was never set, which becomes an empty string.
    if (auto name = x11::window_name(gtk_widget_get_window(window_.get()))) {
        return *name;
    }
    const char* title = gtk_window_get_title(widget());
    return title ? title : "";
}

bool GtkToolkitWindow::is_visible() const { return gtk_widget_get_visible(window_.get()); }
bool GtkToolkitWindow::is_resizable() const { return gtk_window_get_resizable(widget()); }
bool GtkToolkitWindow::is_decorated() const { return gtk_window_get_decorated(widget()); }
// Reads the state GDK last learned from the window manager, so right after a request it can still
// show the old value.
bool GtkToolkitWindow::is_fullscreen() const { return (gdk_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool GtkToolkitWindow::is_minimized() const { return (gdk_state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool GtkToolkitWindow::is_maximized() const { return gtk_window_is_maximized(widget()); }
bool GtkToolkitWindow::is_focused() const { return gtk_window_is_active(widget()); }

NativeHandle GtkToolkitWindow::native_handle() const {
    return {x11::xid(gtk_widget_get_window(window_.get())), x11::xdisplay(gtk_widget_get_display(window_.get()))};
}

Theme GtkToolkitWindow::theme() const {
    // A theme fixed for this window overrides the desktop's, and on_desktop_theme reports no
    // changes for such a window.
    if (theme_) {
        return *theme_;
    }
    return desktop_theme();
}

// The desktop's choice: the dark preference, or a theme whose name marks it
// as the dark variant ("Adwaita-dark", "Adwaita:dark").
Theme GtkToolkitWindow::desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return Theme::Light;
    }
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    // This is a view into name, so both suffix tests must be finished before g_free. g_object_get
    // hands over a newly allocated string, which is why it is freed here.
    std::string_view theme_name = name ? name : "";
    const bool dark_name = theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
    g_free(name);
    return dark || dark_name ? Theme::Dark : Theme::Light;
}

// A window that follows the desktop reports each change of its theme.
void GtkToolkitWindow::on_desktop_theme(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    if (window->theme_) {
        return;
    }
    const Theme now = desktop_theme();
    // Either property may change without altering the result. If the dark preference is switched
    // on and the name then becomes "Adwaita-dark", only the first change sends an event.
    if (now == window->last_theme_) {
        return;
    }
    window->last_theme_ = now;
    window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::ThemeChanged, .theme = now});
}

// Tries the monitor under the window, then the primary one, then the first in the list, because
// X11 may have no primary monitor configured. If none can be described, the result is a default
// Monitor.
Monitor GtkToolkitWindow::current_monitor() const {
    auto* display = gtk_widget_get_display(window_.get());
    GdkMonitor* monitor = nullptr;
    if (auto* gdk = gtk_widget_get_window(window_.get())) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    }
    if (!monitor) {
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    return monitor_of(monitor).value_or(Monitor{});
}

void GtkToolkitWindow::set_title(const std::string& title) {
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    gtk_window_set_title(widget(), title.c_str());
}

void GtkToolkitWindow::set_visible(bool visible) {
    if (visible) {
        gtk_widget_show(window_.get());
    } else {
        gtk_widget_hide(window_.get());
    }
}

void GtkToolkitWindow::set_resizable(bool resizable) {
    if (!resizable) {
        // Keeps the current size as the fixed one.
        int width = 0;
        int height = 0;
        gtk_window_get_size(widget(), &width, &height);
        gtk_widget_set_size_request(window_.get(), width, height);
    } else {
        // Clears the fixed request, which would otherwise remain as a minimum size for the window
        // that can now be resized.
        gtk_widget_set_size_request(window_.get(), -1, -1);
    }
    gtk_window_set_resizable(widget(), resizable);
}

// Before realize this only stores the flag, and on_realize applies it.
void GtkToolkitWindow::set_maximizable(bool maximizable) {
    maximizable_ = maximizable;
    apply_functions();
}

void GtkToolkitWindow::set_minimizable(bool minimizable) {
    minimizable_ = minimizable;
    apply_functions();
}

void GtkToolkitWindow::set_closable(bool closable) {
    closable_ = closable;
    // GTK sets the functions itself when deletable changes: ours come after.
    gtk_window_set_deletable(widget(), closable);
    apply_functions();
}

void GtkToolkitWindow::set_maximized(bool maximized) {
    if (maximized) {
        gtk_window_maximize(widget());
    } else {
        gtk_window_unmaximize(widget());
    }
}

void GtkToolkitWindow::set_minimized(bool minimized) {
    if (minimized) {
        gtk_window_iconify(widget());
    } else {
        gtk_window_deiconify(widget());
    }
}

void GtkToolkitWindow::set_decorations(bool decorations) { gtk_window_set_decorated(widget(), decorations); }
void GtkToolkitWindow::set_always_on_top(bool always_on_top) { gtk_window_set_keep_above(widget(), always_on_top); }

// X11 has no way to keep a window's pixels out of screen capture; the flag
// is kept so that the window reports what was asked.
void GtkToolkitWindow::set_content_protected(bool content_protected) { content_protected_ = content_protected; }

void GtkToolkitWindow::set_skip_taskbar(bool skip) { gtk_window_set_skip_taskbar_hint(widget(), skip); }

void GtkToolkitWindow::set_fullscreen(bool fullscreen) {
    // Compared with the state reported by the window manager, not with the last request made here.
    if (fullscreen == is_fullscreen()) {
        return;
    }
    if (fullscreen) {
        gtk_window_fullscreen(widget());
    } else {
        gtk_window_unfullscreen(widget());
    }
}

void GtkToolkitWindow::set_inner_size(SizeValue size) {
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    // A maximized window would not take the new size, so it is restored first.
    if (is_maximized()) {
        gtk_window_unmaximize(widget());
    }
    int width = 0;
    int height = 0;
    if (const auto* physical = std::get_if<PixelSize>(&size)) {
        // Integer division drops the remainder: 1601 pixels at scale 2 become 800 units.
        width = static_cast<int>(physical->width) / scale();
        height = static_cast<int>(physical->height) / scale();
    } else {
        const auto& l = std::get<LogicalSize>(size);
        width = logical(l.width);
        height = logical(l.height);
    }
    // GTK rejects sizes below 1, and the division can produce 0, as for 1 pixel at scale 2.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // A non-resizable window follows its size request, so the resize below would not be enough by
    // itself.
    if (!gtk_window_get_resizable(widget())) {
        gtk_widget_set_size_request(window_.get(), width, height);
    }
    // GTK keeps the request inside the geometry hints.
    gtk_window_resize(widget(), width, height);
}

namespace {
// Converts like set_inner_size but without the floor of 1, so a limit of 0 stays 0.
std::pair<int, int> gtk_units(const SizeValue& size, int scale) {
    if (const auto* physical = std::get_if<PixelSize>(&size)) {
        return {static_cast<int>(physical->width) / scale, static_cast<int>(physical->height) / scale};
    }
    const auto& l = std::get<LogicalSize>(size);
    return {logical(l.width), logical(l.height)};
}
}  // namespace

// An empty value removes the limit. Pixel limits are converted at the current scale and kept in
// GTK units from then on.
void GtkToolkitWindow::set_min_inner_size(std::optional<SizeValue> size) {
    min_size_.reset();
    if (size) {
        min_size_ = gtk_units(*size, scale());
    }
    apply_geometry_hints();
    // Asks for the current size again so that the new limit takes effect at once: a window of 800
    // by 600 units with a new minimum of 1000 by 700 grows to it. The trip through pixels loses
    // nothing, since inner_size is a multiple of the scale. As in any call to set_inner_size, a
    // maximized window is restored.
    set_inner_size(this->inner_size());
}

void GtkToolkitWindow::set_max_inner_size(std::optional<SizeValue> size) {
    max_size_.reset();
    if (size) {
        max_size_ = gtk_units(*size, scale());
    }
    apply_geometry_hints();
    // The same step as for the minimum, in the other direction: 1600 by 900 units under a maximum
    // of 1200 by 800 shrink to that maximum.
    set_inner_size(this->inner_size());
}

void GtkToolkitWindow::set_outer_position(PositionValue position) {
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    if (is_maximized()) {
        gtk_window_unmaximize(widget());
    }
    // With the default north-west gravity the window manager places the
    // frame's corner here.
    if (const auto* physical = std::get_if<PixelPosition>(&position)) {
        // Division truncates toward zero, so at scale 2 pixel 201 becomes 100 and -3 becomes -1.
        gtk_window_move(widget(), physical->x / scale(), physical->y / scale());
    } else {
        const auto& l = std::get<LogicalPosition>(position);
        gtk_window_move(widget(), logical(l.x), logical(l.y));
    }
}

void GtkToolkitWindow::focus() {
    // Presenting a window also shows it and restores it from the minimized state. The check keeps
    // a focus request from revealing a window that was hidden or minimized on purpose.
    if (!gtk_widget_get_visible(window_.get()) || is_minimized() || is_focused()) {
        return;
    }
    auto* gdk = gtk_widget_get_window(window_.get());
    // A fresh server time: window managers refuse activation with a stale one.
    guint32 time = gdk ? x11::server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(widget(), time);
}

// X11 knows one kind of request, the urgency hint, for both types.
void GtkToolkitWindow::request_user_attention(std::optional<UserAttentionType> type) {
    gtk_window_set_urgency_hint(widget(), type.has_value());
}

std::expected<void, std::string> GtkToolkitWindow::set_cursor_grab(bool grab) {
    auto* gdk = gtk_widget_get_window(window_.get());
    // X confines the pointer only to a window that is viewable. The check comes before both
    // branches, so releasing also needs a mapped window.
    if (!gdk || !gtk_widget_get_mapped(window_.get())) {
        return std::unexpected(std::string("the window is not mapped"));
    }
    if (!grab) {
        // Releases only a grab that was made here, which makes a repeated release harmless.
        if (cursor_grabbed_) {
            x11::ungrab_pointer(gdk);
            cursor_grabbed_ = false;
        }
        return {};
    }
    if (!x11::confine_pointer(gdk)) {
        return std::unexpected(std::string("the pointer could not be confined to the window"));
    }
    // Set only after the grab succeeded; a failed attempt leaves the flag as it was.
    cursor_grabbed_ = true;
    return {};
}

void GtkToolkitWindow::set_cursor_visible(bool visible) {
    cursor_visible_ = visible;
    apply_cursor();
}

void GtkToolkitWindow::set_cursor_icon(CursorShape shape) {
    cursor_shape_ = shape;
    apply_cursor();
}

// The position is relative to the content's corner, while the warp takes root coordinates in GTK
// units. With the origin at pixel 200 and scale 2, physical 51 gives (200 + 51) / 2 = 125, and
// logical 25 gives 200 / 2 + 25 = 125.
std::expected<void, std::string> GtkToolkitWindow::set_cursor_position(PositionValue position) {
    auto origin = inner_position();
    if (!origin) {
        return std::unexpected(std::string("the window is not mapped"));
    }
    int s = scale();
    int x = 0;
    int y = 0;
    if (const auto* physical = std::get_if<PixelPosition>(&position)) {
        x = (origin->x + physical->x) / s;
        y = (origin->y + physical->y) / s;
    } else {
        const auto& l = std::get<LogicalPosition>(position);
        x = origin->x / s + logical(l.x);
        y = origin->y / s + logical(l.y);
    }
    auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        return std::unexpected(std::string("no pointer device"));
    }
    gdk_device_warp(pointer, gtk_widget_get_screen(window_.get()), x, y);
    return {};
}

std::expected<void, std::string> GtkToolkitWindow::set_ignore_cursor_events(bool ignore) {
    auto* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        return {};
    }
    if (ignore) {
        // An empty input shape: the pointer falls through to what lies beneath.
        auto* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        // A null region removes the input shape, and the whole window receives pointer events
        // again.
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
}

// Reports success on every path, including when no move was started.
std::expected<void, std::string> GtkToolkitWindow::drag_window() {
    auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (pointer && gdk) {
        // A press already released starts no move: the window manager would
        // otherwise hold the pointer until some later release, and swallow
        // the second press of a double click.
        GdkModifierType buttons{};
        gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
        if ((buttons & GDK_BUTTON1_MASK) == 0) {
            return {};
        }
        int x = 0;
        int y = 0;
        // The move drag expects root coordinates, unlike the query above, which is made relative
        // to the window and used only for its button state.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(widget(), 1, x, y, GDK_CURRENT_TIME);
    }
    return {};
}

void GtkToolkitWindow::set_icon(std::shared_ptr<const Icon> icon) {
    x11::ErrorTrap trap(gtk_widget_get_display(window_.get()));
    // Without an icon the window's own is cleared, and GTK falls back to its default icon if one
    // is set.
    if (!icon) {
        gtk_window_set_icon(widget(), nullptr);
        return;
    }
    auto pixbuf = pixbuf_from_icon(*icon);
    gtk_window_set_icon(widget(), pixbuf.get());
}

// Only marks the widget as needing a redraw. Painting happens in a later frame, so several calls
// before it result in one draw.
void GtkToolkitWindow::request_redraw() { gtk_widget_queue_draw(window_.get()); }

}  // namespace zavik::platform::toolkit::gtk
