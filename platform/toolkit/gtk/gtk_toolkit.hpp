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
    Theme theme() const override;
    Monitor current_monitor() const override;

    void set_title(const std::string& title) override;
    void set_visible(bool visible) override;
    void set_outer_position(PixelPosition position) override;
    void set_icon(std::shared_ptr<const Icon> icon) override;
    void request_redraw() override;

    GtkWindow* widget() const { return GTK_WINDOW(window_.get()); }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);

    std::shared_ptr<LoopCore> core_;
    NativeWindowId id_;
    gobject_ptr<GtkWidget> window_;
    PixelSize last_size_;
    PixelPosition last_position_;
    bool closable_ = true;
    std::optional<Theme> theme_;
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

private:
    class Proxy;
    std::shared_ptr<Proxy> proxy_;
    std::shared_ptr<LoopCore> core_;
    NativeWindowId next_id_ = 1;
};

}  // namespace zavik::platform::toolkit::gtk
