/*
 * Runs the GTK main loop and brings its events to one application callback, one at a time and in
 * order. Window, menu and hotkey code calls LoopCore::emit on the loop thread; other threads post
 * through the Proxy, whose idle source passes their events to the same emit. Once the callback's
 * flow says Exit, the core drops further events, and run closes the proxy before it delivers
 * LoopDestroyed.
 */
#include <cmath>

#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "platform/toolkit/gtk/x11_calls.hpp"

namespace zavik::platform::toolkit::gtk {

// Queues the event, then delivers from the front unless a delivery is already under way. A
// callback that raises B while handling A gets B only after it returns from A, so the callback is
// never entered twice through here. Before run has set the function, events just wait in pending.
void LoopCore::emit(Event event) {
    if (exiting) {
        return;
    }
    pending.push_back(std::move(event));
    if (dispatching || !function) {
        return;
    }
    dispatching = true;
    while (!pending.empty() && !exiting) {
        Event next = std::move(pending.front());
        pending.pop_front();
        function(next, *target, flow);
        if (flow.kind == ControlFlow::Kind::Exit) {
            exiting = true;
            if (running) {
                gtk_main_quit();
            }
        }
    }
    if (exiting) {
        // Whatever was queued behind the event that chose Exit is not delivered.
        pending.clear();
    }
    dispatching = false;
}

// Posted events: a mutex-guarded queue, and one idle source that drains it
// on the loop thread while any event is waiting.
class GtkEventLoop::Proxy final : public LoopProxy {
public:
    explicit Proxy(std::shared_ptr<LoopCore> core) : core_(std::move(core)) {}

    std::expected<void, std::unique_ptr<UserEvent>> send(std::unique_ptr<UserEvent> event) override {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::unexpected(std::move(event));
        }
        queue_.push_back(std::move(event));
        // One source serves any number of sends: three sends before the loop turns give one drain
        // with a batch of three. The default priority puts it ahead of GTK's redraws, which run at
        // idle priority.
        if (source_ == 0) {
            source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Proxy::drain, this, nullptr);
        }
        return {};
    }

    // Refuses every later send and drops what is still queued (closing any
    // reply channel in it) outside the lock.
    void close() {
        std::deque<std::unique_ptr<UserEvent>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // A nonzero id means that drain has not yet taken the queue. The source holds a raw
            // pointer to this proxy, so it is removed here.
            if (source_ != 0) {
                g_source_remove(source_);
                source_ = 0;
            }
            dropped.swap(queue_);
        }
    }

private:
    static gboolean drain(gpointer data) {
        auto* self = static_cast<Proxy*>(data);
        std::deque<std::unique_ptr<UserEvent>> batch;
        {
            // The queue is taken under the lock and delivered outside it, because a callback may
            // call send, which locks the same mutex. With source_ back at 0, such a send schedules
            // a new drain.
            std::lock_guard lock(self->mutex_);
            batch.swap(self->queue_);
            self->source_ = 0;
        }
        self->core_->emit(NewEvents{StartCause::WaitEnded});
        for (auto& event : batch) {
            self->core_->emit(UserEventPosted{std::move(event)});
        }
        self->core_->emit(EventsDrained{});
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<LoopCore> core_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<UserEvent>> queue_;
    guint source_ = 0;
    bool closed_ = false;
};

GtkEventLoop::GtkEventLoop() : core_(std::make_shared<LoopCore>()) {
    core_->target = this;
    proxy_ = std::make_shared<Proxy>(core_);
    hotkeys_ = std::make_unique<GtkHotkeys>(core_);
}

GtkEventLoop::~GtkEventLoop() { proxy_->close(); }

std::shared_ptr<LoopProxy> GtkEventLoop::proxy() { return proxy_; }

int GtkEventLoop::run(EventFunction function) {
    core_->function = std::move(function);
    core_->running = true;
    // Events raised before the run (a window built early) follow the start.
    auto early = std::exchange(core_->pending, {});
    core_->emit(NewEvents{StartCause::Init});
    for (auto& event : early) {
        core_->emit(std::move(event));
    }
    core_->emit(EventsDrained{});
    // Exit may already have been chosen during the start events; the main loop is then not
    // entered.
    if (!core_->exiting) {
        gtk_main();
    }
    core_->running = false;
    core_->exiting = true;
    proxy_->close();
    Event destroyed = LoopDestroyed{};
    // Called directly, because emit ignores everything once exiting is set.
    core_->function(destroyed, *this, core_->flow);
    return core_->flow.exit_code;
}

std::expected<std::shared_ptr<Window>, std::string> GtkEventLoop::build_window(const WindowAttributes& attributes) {
    return std::make_shared<GtkToolkitWindow>(core_, next_id_++, attributes);
}

std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
    if (!monitor) {
        return std::nullopt;
    }
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(monitor)) {
        out.name = model;
    }
    // GDK reports geometry in application pixels, and the scale turns it into device pixels:
    // 1280x720 at scale 2 becomes 2560x1440, and an x of 1280 becomes 2560.
    out.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
    out.position = {geometry.x * scale, geometry.y * scale};
    out.scale_factor = scale;
    return out;
}

std::optional<Monitor> GtkEventLoop::primary_monitor() const {
    auto* display = gdk_display_get_default();
    auto* monitor = gdk_display_get_primary_monitor(display);
    // A display may have no primary monitor set; the first one then stands in, and with no
    // monitors the result is empty.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    return monitor_of(monitor);
}

std::vector<Monitor> GtkEventLoop::available_monitors() const {
    std::vector<Monitor> monitors;
    auto* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (auto monitor = monitor_of(gdk_display_get_monitor(display, i))) {
            monitors.push_back(std::move(*monitor));
        }
    }
    return monitors;
}

}  // namespace zavik::platform::toolkit::gtk

namespace zavik::platform::toolkit {

std::expected<std::unique_ptr<EventLoop>, std::string> make_event_loop() {
    // Unlike gtk_init, this reports failure instead of ending the process, so the caller gets a
    // message naming the display.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the display") +
                               (display ? std::string(" \"") + display + "\"" : std::string(" (DISPLAY is not set)")));
    }
    gtk::x11::install_error_handler();
    return std::make_unique<gtk::GtkEventLoop>();
}

}  // namespace zavik::platform::toolkit
