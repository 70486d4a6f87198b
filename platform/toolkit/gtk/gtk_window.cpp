#include <cmath>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"

namespace zavik::platform::toolkit::gtk {

namespace {

int logical(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

gobject_ptr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = gobject_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    return pixbuf;
}

GtkToolkitWindow::GtkToolkitWindow(std::shared_ptr<LoopCore> core, NativeWindowId id,
                                   const WindowAttributes& attributes)
    : core_(std::move(core)), id_(id), window_(gobject_ptr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      closable_(attributes.closable), theme_(attributes.theme) {
    auto* window = widget();
    gtk_window_set_title(window, attributes.title.c_str());
    auto size = attributes.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(window, logical(size.width), logical(size.height));
    gtk_window_set_resizable(window, attributes.resizable);
    if (!attributes.resizable) {
        gtk_widget_set_size_request(window_.get(), logical(size.width), logical(size.height));
    }
    GdkGeometry hints{};
    int mask = 0;
    if (attributes.min_inner_size) {
        hints.min_width = logical(attributes.min_inner_size->width);
        hints.min_height = logical(attributes.min_inner_size->height);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (attributes.max_inner_size) {
        hints.max_width = logical(attributes.max_inner_size->width);
        hints.max_height = logical(attributes.max_inner_size->height);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) {
        gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    if (attributes.position) {
        gtk_window_move(window, logical(attributes.position->x), logical(attributes.position->y));
    }
    gtk_window_set_decorated(window, attributes.decorations);
    gtk_window_set_deletable(window, attributes.closable);
    gtk_window_set_keep_above(window, attributes.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, attributes.skip_taskbar);
    if (attributes.transparent) {
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get()))) {
            gtk_widget_set_visual(window_.get(), visual);
        }
        gtk_widget_set_app_paintable(window_.get(), TRUE);
    }
    if (attributes.icon) {
        set_icon(attributes.icon);
    }
    if (attributes.maximized) {
        gtk_window_maximize(window);
    }
    if (attributes.fullscreen) {
        gtk_window_fullscreen(window);
    }
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&GtkToolkitWindow::on_delete), this);
    g_signal_connect(window_.get(), "configure-event", G_CALLBACK(&GtkToolkitWindow::on_configure), this);
    g_signal_connect(window_.get(), "destroy", G_CALLBACK(&GtkToolkitWindow::on_destroy), this);
    g_signal_connect(window_.get(), "notify::scale-factor", G_CALLBACK(&GtkToolkitWindow::on_scale), this);
    if (attributes.visible) {
        gtk_widget_show(window_.get());
    }
}

GtkToolkitWindow::~GtkToolkitWindow() {
    // "destroy" is emitted right here; its handler only queues the event.
    gtk_widget_destroy(window_.get());
    g_signal_handlers_disconnect_by_data(window_.get(), this);
}

gboolean GtkToolkitWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    if (window->closable_) {
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::CloseRequested});
    }
    return TRUE;  // the runtime decides, and destroys the window itself
}

gboolean GtkToolkitWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    int scale = gtk_widget_get_scale_factor(window->window_.get());
    PixelSize size{static_cast<std::uint32_t>(event->width * scale), static_cast<std::uint32_t>(event->height * scale)};
    PixelPosition position{event->x * scale, event->y * scale};
    if (size != window->last_size_) {
        window->last_size_ = size;
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::Resized, .size = size});
    }
    if (position != window->last_position_) {
        window->last_position_ = position;
        window->core_->emit(WindowEvent{.window = window->id_, .kind = WindowEventKind::Moved, .position = position});
    }
    return FALSE;
}

void GtkToolkitWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    // Never handled inside the drop that destroyed the window: queued
    // behind the event being handled, or handled on the next turn.
    auto core = window->core_;
    core->pending.push_back(WindowEvent{.window = window->id_, .kind = WindowEventKind::Destroyed});
    if (!core->dispatching) {
        auto weak = std::make_unique<std::weak_ptr<LoopCore>>(core);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto core = static_cast<std::weak_ptr<LoopCore>*>(data)->lock()) {
                    core->emit(EventsDrained{});
                }
                return G_SOURCE_REMOVE;
            },
            weak.release(), [](gpointer data) {
                std::unique_ptr<std::weak_ptr<LoopCore>> owned(static_cast<std::weak_ptr<LoopCore>*>(data));
            });
    }
}

void GtkToolkitWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkToolkitWindow*>(self);
    auto factor = window->scale_factor();
    auto size = window->inner_size();
    window->core_->emit(WindowEvent{
        .window = window->id_, .kind = WindowEventKind::ScaleFactorChanged, .size = size, .scale_factor = factor});
}

PixelSize GtkToolkitWindow::inner_size() const {
    int width = 0;
    int height = 0;
    gtk_window_get_size(widget(), &width, &height);
    int scale = gtk_widget_get_scale_factor(window_.get());
    return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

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
    const char* title = gtk_window_get_title(widget());
    return title ? title : "";
}

bool GtkToolkitWindow::is_visible() const { return gtk_widget_get_visible(window_.get()); }
bool GtkToolkitWindow::is_resizable() const { return gtk_window_get_resizable(widget()); }
bool GtkToolkitWindow::is_decorated() const { return gtk_window_get_decorated(widget()); }

Theme GtkToolkitWindow::theme() const {
    if (theme_) {
        return *theme_;
    }
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
}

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

void GtkToolkitWindow::set_title(const std::string& title) { gtk_window_set_title(widget(), title.c_str()); }

void GtkToolkitWindow::set_visible(bool visible) {
    if (visible) {
        gtk_widget_show(window_.get());
    } else {
        gtk_widget_hide(window_.get());
    }
}

void GtkToolkitWindow::set_outer_position(PixelPosition position) {
    int scale = gtk_widget_get_scale_factor(window_.get());
    gtk_window_move(widget(), position.x / scale, position.y / scale);
}

void GtkToolkitWindow::set_icon(std::shared_ptr<const Icon> icon) {
    if (!icon) {
        gtk_window_set_icon(widget(), nullptr);
        return;
    }
    auto pixbuf = pixbuf_from_icon(*icon);
    gtk_window_set_icon(widget(), pixbuf.get());
}

void GtkToolkitWindow::request_redraw() { gtk_widget_queue_draw(window_.get()); }

}  // namespace zavik::platform::toolkit::gtk
