#include "platform/toolkit/headless/headless_toolkit.hpp"

#include <cmath>

namespace zavik::platform::toolkit::headless {

namespace {
// Window decorations as a simple window manager would draw them.
constexpr std::uint32_t kFrameWidth = 2;
constexpr std::uint32_t kTitleBarHeight = 20;
constexpr LogicalSize kDefaultInnerSize{800, 600};
}  // namespace

// The posted-event queue: the only part of the loop that other threads touch.
class HeadlessEventLoop::Proxy final : public LoopProxy {
public:
    std::expected<void, std::unique_ptr<UserEvent>> send(std::unique_ptr<UserEvent> event) override {
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return std::unexpected(std::move(event));
            }
            queue.push_back(std::move(event));
        }
        wake.notify_one();
        return {};
    }

    void quit(int code) {
        {
            std::lock_guard lock(mutex);
            quit_code = code;
        }
        wake.notify_one();
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<UserEvent>> queue;
    std::optional<int> quit_code;
    bool closed = false;
};

HeadlessWindow::HeadlessWindow(std::shared_ptr<LoopState> loop, NativeWindowId id, WindowAttributes attributes)
    : loop_(std::move(loop)), id_(id) {
    state_.attributes = std::move(attributes);
    if (!state_.attributes.inner_size) {
        state_.attributes.inner_size = kDefaultInnerSize;
    }
    if (state_.attributes.position) {
        state_.outer_position = {static_cast<std::int32_t>(std::lround(state_.attributes.position->x)),
                                 static_cast<std::int32_t>(std::lround(state_.attributes.position->y))};
    }
}

HeadlessWindow::~HeadlessWindow() {
    loop_->windows.erase(id_);
    // Reported on a later turn, never inside the drop that destroyed it.
    loop_->internal.push_back(WindowEvent{.window = id_, .kind = WindowEventKind::Destroyed});
}

PixelSize HeadlessWindow::inner_size() const {
    const auto& size = *state_.attributes.inner_size;
    return {static_cast<std::uint32_t>(std::lround(size.width)), static_cast<std::uint32_t>(std::lround(size.height))};
}

PixelSize HeadlessWindow::outer_size() const {
    auto inner = inner_size();
    if (!state_.attributes.decorations) {
        return inner;
    }
    return {inner.width + 2 * kFrameWidth, inner.height + kTitleBarHeight + kFrameWidth};
}

std::optional<PixelPosition> HeadlessWindow::inner_position() const {
    if (!state_.mapped) {
        return std::nullopt;
    }
    if (!state_.attributes.decorations) {
        return state_.outer_position;
    }
    return PixelPosition{state_.outer_position.x + static_cast<std::int32_t>(kFrameWidth),
                         state_.outer_position.y + static_cast<std::int32_t>(kTitleBarHeight)};
}

Monitor HeadlessWindow::current_monitor() const {
    const auto& monitors = loop_->monitors;
    // The monitor that holds the window's corner, else the first one.
    for (const auto& monitor : monitors) {
        auto p = state_.outer_position;
        if (p.x >= monitor.position.x && p.y >= monitor.position.y &&
            p.x < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
            p.y < monitor.position.y + static_cast<std::int64_t>(monitor.size.height)) {
            return monitor;
        }
    }
    return monitors.front();
}

HeadlessWebview::HeadlessWebview(std::shared_ptr<LoopState> loop, std::shared_ptr<Window> window, WebviewBuilder builder,
                                 std::shared_ptr<BrowsingContext> context)
    : loop_(std::move(loop)), window_(std::move(window)), builder_(std::move(builder)), context_(std::move(context)),
      url_(builder_.url) {}

HeadlessWebview::~HeadlessWebview() { loop_->webviews.erase(window_->id()); }

void HeadlessWebview::simulate_ipc(std::string text) {
    if (builder_.ipc_handler) {
        builder_.ipc_handler(window_->id(), std::move(text));
    }
}

std::optional<HttpResponse> HeadlessWebview::simulate_scheme_request(HttpRequest request) {
    auto colon = request.uri.find(':');
    auto scheme = request.uri.substr(0, colon);
    for (auto& [name, handler] : builder_.schemes) {
        if (name == scheme) {
            return handler(std::move(request));
        }
    }
    return std::nullopt;
}

bool HeadlessWebview::simulate_navigation(const std::string& url) {
    if (builder_.navigation_handler && !builder_.navigation_handler(url)) {
        return false;
    }
    url_ = url;
    return true;
}

void HeadlessWebview::simulate_focus(bool focused) {
    if (focus_handler_) {
        focus_handler_(focused);
    }
}

bool HeadlessWebview::simulate_file_drop(const FileDrop& drop) {
    return builder_.file_drop_handler ? builder_.file_drop_handler(drop) : false;
}

HeadlessEventLoop::HeadlessEventLoop() : proxy_(std::make_shared<Proxy>()), state_(std::make_shared<LoopState>()) {
    state_->monitors.push_back({.name = "headless-0", .size = {1920, 1080}, .position = {0, 0}, .scale_factor = 1.0});
}

std::shared_ptr<LoopProxy> HeadlessEventLoop::proxy() { return proxy_; }

HeadlessEventLoop::~HeadlessEventLoop() {
    std::lock_guard lock(proxy_->mutex);
    proxy_->closed = true;
}

int HeadlessEventLoop::run(EventFunction function) {
    ControlFlow flow;
    auto deliver = [&](Event event) {
        function(event, *this, flow);
        return flow.kind == ControlFlow::Kind::Exit;
    };
    bool exit = deliver(NewEvents{StartCause::Init});
    std::optional<int> quit_code;
    while (!exit) {
        // Internal events (window events) go first, then one posted event,
        // so that a posted event sees the effects of the events before it.
        if (!state_->internal.empty()) {
            auto event = std::move(state_->internal.front());
            state_->internal.pop_front();
            exit = deliver(std::move(event));
            continue;
        }
        std::unique_ptr<UserEvent> posted;
        {
            std::unique_lock lock(proxy_->mutex);
            if (proxy_->queue.empty() && !proxy_->quit_code) {
                lock.unlock();
                if (deliver(EventsDrained{})) {
                    break;
                }
                if (!state_->internal.empty()) {
                    continue;
                }
                lock.lock();
                proxy_->wake.wait(lock, [&] { return !proxy_->queue.empty() || proxy_->quit_code; });
                lock.unlock();
                exit = deliver(NewEvents{StartCause::WaitEnded});
                continue;
            }
            if (proxy_->quit_code) {
                quit_code = proxy_->quit_code;
                break;
            }
            posted = std::move(proxy_->queue.front());
            proxy_->queue.pop_front();
        }
        exit = deliver(UserEventPosted{std::move(posted)});
    }
    {
        std::lock_guard lock(proxy_->mutex);
        proxy_->closed = true;
        proxy_->queue.clear();
    }
    state_->internal.clear();
    Event destroyed = LoopDestroyed{};
    function(destroyed, *this, flow);
    return quit_code ? *quit_code : flow.exit_code;
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessEventLoop::build_window(const WindowAttributes& attributes) {
    auto id = next_id_++;
    auto window = std::make_shared<HeadlessWindow>(state_, id, attributes);
    state_->windows[id] = window.get();
    return window;
}

std::shared_ptr<BrowsingContext> HeadlessEventLoop::new_browsing_context(std::optional<std::filesystem::path> data_folder,
                                                                         bool automation) {
    return std::make_shared<HeadlessBrowsingContext>(std::move(data_folder), automation);
}

std::expected<std::shared_ptr<Webview>, std::string> HeadlessEventLoop::build_webview(
    std::shared_ptr<Window> window, WebviewBuilder builder, std::shared_ptr<BrowsingContext> context) {
    if (fail_next_webview_) {
        auto reason = std::move(*fail_next_webview_);
        fail_next_webview_.reset();
        return std::unexpected(std::move(reason));
    }
    auto id = window->id();
    auto webview = std::make_shared<HeadlessWebview>(state_, std::move(window), std::move(builder), std::move(context));
    state_->webviews[id] = webview.get();
    return webview;
}

std::optional<Monitor> HeadlessEventLoop::primary_monitor() const {
    if (state_->monitors.empty()) {
        return std::nullopt;
    }
    return state_->monitors.front();
}

void HeadlessEventLoop::simulate_window_event(WindowEvent event) { state_->internal.push_back(event); }

void HeadlessEventLoop::quit(int code) { proxy_->quit(code); }

std::vector<NativeWindowId> HeadlessEventLoop::windows() const {
    std::vector<NativeWindowId> ids;
    for (const auto& [id, window] : state_->windows) {
        ids.push_back(id);
    }
    return ids;
}

HeadlessWindow* HeadlessEventLoop::window(NativeWindowId id) const {
    auto it = state_->windows.find(id);
    return it == state_->windows.end() ? nullptr : it->second;
}

HeadlessWebview* HeadlessEventLoop::webview(NativeWindowId id) const {
    auto it = state_->webviews.find(id);
    return it == state_->webviews.end() ? nullptr : it->second;
}

}  // namespace zavik::platform::toolkit::headless

namespace zavik::platform::toolkit {

std::expected<std::unique_ptr<EventLoop>, std::string> make_event_loop() {
    return std::make_unique<headless::HeadlessEventLoop>();
}

}  // namespace zavik::platform::toolkit
