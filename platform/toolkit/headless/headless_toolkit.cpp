/*
 * Simulates windows, webviews, clipboard, hotkeys and dialogs in memory, with an event loop that
 * runs without a display. Windows, webviews and hotkeys share one LoopState with the loop: they
 * queue internal events there, and the run method delivers these ahead of what other threads post
 * through the proxy. The state maps ids to raw pointers, entered by the build methods and removed
 * by the destructors, so the callers' shared pointers alone decide how long a window or webview
 * lives. The simulate and answer methods stand in for the user and the system, and one-shot
 * failure fields make the next call fail. Only the proxy has a lock; everything else belongs to
 * the loop's thread.
 */
#include "platform/toolkit/headless/headless_toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zavik::platform::toolkit::headless {

namespace {
// Window decorations as a simple window manager would draw them.
constexpr std::uint32_t kFrameWidth = 2;
// The title bar replaces the top edge of the frame, so a decorated 800 x 600 window measures 800 +
// 2 * 2 = 804 by 600 + 20 + 2 = 622 outside.
constexpr std::uint32_t kTitleBarHeight = 20;
constexpr LogicalSize kDefaultInnerSize{800, 600};

// Reads the stream as the webview would, in its chunk size; false when it
// fails or ends short of its length.
bool drain(HttpBodyStream& stream, std::vector<std::uint8_t>& out) {
    constexpr std::uint64_t kChunk = 8192;
    out.clear();
    while (out.size() < stream.length) {
        auto offset = out.size();
        // Grows the buffer by one chunk at most, then cuts it back to what was read. A stream of
        // 10000 bytes is asked for 8192 and then for 1808; a short read just leads to another
        // turn.
        out.resize(offset + static_cast<std::size_t>(std::min(kChunk, stream.length - offset)));
        auto n = stream.read(std::span(out).subspan(offset));
        // A read of 0 bytes before the full length would loop forever, and a count above the room
        // offered would make the resize below add bytes that nobody read. After a failure the
        // buffer's content is of no use.
        if (!n || *n == 0 || *n > out.size() - offset) {
            return false;
        }
        out.resize(offset + *n);
    }
    return true;
}
}  // namespace

// The posted-event queue: the only part of the loop that other threads touch.
class HeadlessEventLoop::Proxy final : public LoopProxy {
public:
    // Once the queue is closed, the event goes back to the caller, who still owns it and can
    // decide what becomes of it.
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

    // Refuses every later send and drops what is still queued, outside the
    // lock: a queued event may hold shares of what owns this loop, and its
    // release may send again.
    void close() {
        // Declared before the lock, so it is destroyed after the lock: locals die in reverse
        // order. The other way round, an event whose release sends again would wait for a mutex
        // that its own thread holds.
        std::deque<std::unique_ptr<UserEvent>> dropped;
        std::lock_guard lock(mutex);
        closed = true;
        dropped.swap(queue);
    }

    // Leaves the queue alone, but the loop looks at the code before it takes a posted event, so
    // events still queued are dropped. A second call before the loop looks replaces the first
    // code.
    void quit(int code) {
        {
            std::lock_guard lock(mutex);
            quit_code = code;
        }
        wake.notify_one();
    }

    // Guards the queue, the quit code and the closed flag. The loop's run method locks it
    // directly.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<UserEvent>> queue;
    std::optional<int> quit_code;
    bool closed = false;
};

HeadlessWindow::HeadlessWindow(std::shared_ptr<LoopState> loop, NativeWindowId id, WindowAttributes attributes)
    : loop_(std::move(loop)), id_(id) {
    state_.attributes = std::move(attributes);
    state_.menu_bar_shown = state_.attributes.menu != nullptr;
    // From here on inner_size always has a value. The size methods dereference it without a test,
    // so nothing may reset it.
    if (!state_.attributes.inner_size) {
        state_.attributes.inner_size = kDefaultInnerSize;
    }
    if (state_.attributes.position) {
        state_.outer_position = {static_cast<std::int32_t>(std::lround(state_.attributes.position->x)),
                                 static_cast<std::int32_t>(std::lround(state_.attributes.position->y))};
    }
}

HeadlessWindow::~HeadlessWindow() {
    // The map holds a plain pointer to this window. With the entry gone first, a handler that gets
    // the Destroyed event finds no window under the id.
    loop_->windows.erase(id_);
    // Reported on a later turn, never inside the drop that destroyed it.
    loop_->internal.push_back(WindowEvent{.window = id_, .kind = WindowEventKind::Destroyed});
}

PixelSize HeadlessWindow::inner_size() const {
    // Logical and pixel sizes differ only by rounding here, as the simulation scales nothing;
    // 800.5 becomes 801.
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
    // A decorated window at (100, 100) has its content at (102, 120): past the left frame edge and
    // below the title bar.
    return PixelPosition{state_.outer_position.x + static_cast<std::int32_t>(kFrameWidth),
                         state_.outer_position.y + static_cast<std::int32_t>(kTitleBarHeight)};
}

Monitor HeadlessWindow::current_monitor() const {
    // The monitor with the largest overlap of the window's frame, else the
    // nearest one (by the distance between the two rectangles).
    const auto& monitors = loop_->monitors;
    auto outer = outer_size();
    std::int64_t left = state_.outer_position.x;
    std::int64_t top = state_.outer_position.y;
    std::int64_t right = left + outer.width;
    std::int64_t bottom = top + outer.height;
    // The monitor list must not be empty, for front() needs an element. The loop's constructor
    // puts one in.
    const Monitor* best = &monitors.front();
    std::int64_t best_area = 0;
    std::int64_t best_distance = -1;
    for (const auto& monitor : monitors) {
        // 64-bit values keep the sums of signed positions and unsigned sizes from wrapping, also
        // for monitors at negative positions.
        std::int64_t m_left = monitor.position.x;
        std::int64_t m_top = monitor.position.y;
        std::int64_t m_right = m_left + monitor.size.width;
        std::int64_t m_bottom = m_top + monitor.size.height;
        auto width = std::min(right, m_right) - std::max(left, m_left);
        auto height = std::min(bottom, m_bottom) - std::max(top, m_top);
        if (width > 0 && height > 0) {
            // An 804 pixel wide window at x = 1500 covers 420 pixels of a monitor that ends at
            // 1920 and 384 of the one to its right, so the first wins if the heights are equal. A
            // tie keeps the earlier monitor.
            if (width * height > best_area) {
                best_area = width * height;
                best = &monitor;
            }
            continue;
        }
        // Once a monitor overlaps, distance no longer counts. An overlap found later still
        // replaces a nearest monitor chosen before it, because best_area is 0 until then.
        if (best_area > 0) {
            continue;
        }
        // The gap along each axis, 0 where the two ranges meet. Gaps of 30 and 40 give 900 + 1600
        // = 2500; the square root is not needed to compare.
        auto dx = std::max<std::int64_t>({m_left - right, left - m_right, 0});
        auto dy = std::max<std::int64_t>({m_top - bottom, top - m_bottom, 0});
        auto distance = dx * dx + dy * dy;
        if (best_distance < 0 || distance < best_distance) {
            best_distance = distance;
            best = &monitor;
        }
    }
    return *best;
}

namespace {
LogicalSize logical_of(const SizeValue& size) {
    if (const auto* physical = std::get_if<PixelSize>(&size)) {
        return {static_cast<double>(physical->width), static_cast<double>(physical->height)};
    }
    return std::get<LogicalSize>(size);
}
}  // namespace

// The maximum is applied last and so wins over a larger minimum: with a minimum of 400 and a
// maximum of 300, the width becomes 300.
void HeadlessWindow::set_inner_size(SizeValue size) {
    // The window manager keeps the size inside the bounds.
    auto wanted = logical_of(size);
    const auto& a = state_.attributes;
    if (a.min_inner_size) {
        wanted.width = std::max(wanted.width, a.min_inner_size->width);
        wanted.height = std::max(wanted.height, a.min_inner_size->height);
    }
    if (a.max_inner_size) {
        wanted.width = std::min(wanted.width, a.max_inner_size->width);
        wanted.height = std::min(wanted.height, a.max_inner_size->height);
    }
    state_.attributes.maximized = false;
    state_.attributes.inner_size = wanted;
}

void HeadlessWindow::set_min_inner_size(std::optional<SizeValue> size) {
    state_.attributes.min_inner_size =
        size ? std::optional(logical_of(*size)) : std::nullopt;
    // Sets the current size once more, so that a window outside the new bounds is corrected at
    // once. It also ends the maximized state, as any call of set_inner_size does.
    set_inner_size(*state_.attributes.inner_size);
}

void HeadlessWindow::set_max_inner_size(std::optional<SizeValue> size) {
    state_.attributes.max_inner_size =
        size ? std::optional(logical_of(*size)) : std::nullopt;
    set_inner_size(*state_.attributes.inner_size);
}

void HeadlessWindow::set_outer_position(PositionValue position) {
    state_.attributes.maximized = false;
    if (const auto* physical = std::get_if<PixelPosition>(&position)) {
        state_.outer_position = *physical;
    } else {
        const auto& logical = std::get<LogicalPosition>(position);
        state_.outer_position = {static_cast<std::int32_t>(std::lround(logical.x)),
                                 static_cast<std::int32_t>(std::lround(logical.y))};
    }
}

void HeadlessWindow::focus() {
    if (!state_.attributes.visible || state_.minimized) {
        return;
    }
    // Takes the focus from every other window of the loop, so at most one has it. No event is
    // queued; a test that needs one sends it with simulate_window_event.
    for (auto& [id, window] : loop_->windows) {
        window->state_.attributes.focused = window == this;
    }
}

std::expected<void, std::string> HeadlessWindow::set_cursor_grab(bool grab) {
    // Only the grab can be refused; a release succeeds in any case.
    if (grab && state_.refuse_cursor_grab) {
        return std::unexpected(std::string("the cursor cannot be confined"));
    }
    state_.cursor_grabbed = grab;
    return {};
}

std::expected<void, std::string> HeadlessWindow::set_cursor_position(PositionValue position) {
    auto origin = inner_position();
    if (!origin) {
        return std::unexpected(std::string("the window is not mapped"));
    }
    PixelPosition relative;
    if (const auto* physical = std::get_if<PixelPosition>(&position)) {
        relative = *physical;
    } else {
        const auto& logical = std::get<LogicalPosition>(position);
        relative = {static_cast<std::int32_t>(std::lround(logical.x)), static_cast<std::int32_t>(std::lround(logical.y))};
    }
    // The caller's position counts from the window's content and is stored in screen coordinates:
    // (10, 5) in a window whose content starts at (102, 120) gives (112, 125).
    state_.cursor_position = PixelPosition{origin->x + relative.x, origin->y + relative.y};
    return {};
}

// Calls done before it returns, unless requests are held; then the callback waits for answer_held.
void HeadlessClipboard::request_text(std::move_only_function<void(ClipboardText)> done) {
    if (hold_requests) {
        held_.push_back(std::move(done));
        return;
    }
    done(read_text());
}

void HeadlessClipboard::answer_held() {
    // Empties the list before the first callback runs. A callback may ask for the text again, and
    // that request must go to a new list instead of growing the one being walked. Each callback
    // gets the text as it is now, not as it was when asked for.
    auto waiting = std::exchange(held_, {});
    for (auto& done : waiting) {
        done(read_text());
    }
}

ClipboardText HeadlessClipboard::read_text() {
    // The prepared failure is used up by one call, whichever of read or write comes first, and
    // takes precedence over the text.
    if (fail_next) {
        auto failure = std::move(*fail_next);
        fail_next.reset();
        return std::unexpected(std::move(failure));
    }
    if (!text) {
        return std::unexpected(ClipboardFailure{ClipboardFailure::Kind::ContentNotAvailable, {}});
    }
    // The system's text ends at its first NUL.
    return text->substr(0, text->find('\0'));
}

std::expected<void, ClipboardFailure> HeadlessClipboard::write_text(std::string value) {
    if (fail_next) {
        auto failure = std::move(*fail_next);
        fail_next.reset();
        return std::unexpected(std::move(failure));
    }
    // Reached only on success, so a failed write leaves the old text, the image flag and the count
    // of writes as they were.
    text = std::move(value);
    image = false;
    ++writes;
    return {};
}

std::expected<RegisteredHotkey, std::string> HeadlessHotkeys::register_hotkey(const Accelerator& accelerator) {
    // The application's own duplicates are told apart from accelerators in the taken set, which
    // act as held by another program. Neither refusal changes the registered set.
    if (registered_.contains(accelerator.id())) {
        return std::unexpected("hotkey already registered: " + accelerator.describe());
    }
    if (taken.contains(accelerator.id())) {
        return std::unexpected(std::string("Unable to register accelerator with `RegisterHotKey`."));
    }
    registered_.insert(accelerator.id());
    return RegisteredHotkey{accelerator};
}

std::expected<void, std::string> HeadlessHotkeys::unregister_hotkey(const RegisteredHotkey& hotkey) {
    registered_.erase(hotkey.id());
    return {};
}

std::expected<void, std::string> HeadlessHotkeys::unregister_all() {
    registered_.clear();
    return {};
}

bool HeadlessHotkeys::is_registered(const Accelerator& accelerator) const {
    return registered_.contains(accelerator.id());
}

bool HeadlessHotkeys::simulate_press(const Accelerator& accelerator) {
    if (!registered_.contains(accelerator.id())) {
        return false;
    }
    // Queued, not handled here: the loop delivers it on a later turn, in order with the other
    // internal events.
    loop_->internal.push_back(HotkeyEvent{accelerator.id()});
    return true;
}

HeadlessWebview::HeadlessWebview(std::shared_ptr<LoopState> loop, std::shared_ptr<Window> window, WebviewBuilder builder,
                                 std::shared_ptr<BrowsingContext> context)
    : loop_(std::move(loop)), window_(std::move(window)), builder_(std::move(builder)), context_(std::move(context)),
      url_(builder_.url) {}

// window_ still holds its share while this body runs, so the id can be read even if the webview is
// the window's last owner.
HeadlessWebview::~HeadlessWebview() { loop_->webviews.erase(window_->id()); }

void HeadlessWebview::simulate_ipc(std::string text) {
    if (builder_.held_ipc_handler) {
        // The door takes the message's room: a simulated page's text was
        // never read by a webview.
        builder_.held_ipc_handler(window_->id(), base::Held<std::string>{std::move(text), {}});
    } else if (builder_.ipc_handler) {
        builder_.ipc_handler(window_->id(), std::move(text));
    }
}

std::optional<HttpResponse> HeadlessWebview::simulate_scheme_request(HttpRequest request) {
    // The scheme is what stands before the first colon; without a colon the whole URI is compared
    // and normally matches nothing.
    auto colon = request.uri.find(':');
    auto scheme = request.uri.substr(0, colon);
    for (auto& [name, handler] : builder_.schemes) {
        if (name == scheme) {
            auto response = handler(std::move(request));
            if (response && response->stream) {
                // The body is read to its end here, so a caller sees a streamed answer just like a
                // plain one. A stream that breaks off gives no response at all, the same result as
                // an unknown scheme.
                if (!drain(*response->stream, response->body)) {
                    return std::nullopt;
                }
                response->stream.reset();
            }
            return response;
        }
    }
    return std::nullopt;
}

bool HeadlessWebview::simulate_navigation(const std::string& url) {
    // Without a handler each navigation is allowed. A refused one leaves the current URL
    // unchanged.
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

HeadlessEventLoop::HeadlessEventLoop()
    : proxy_(std::make_shared<Proxy>()), state_(std::make_shared<LoopState>()), hotkeys_(state_) {
    state_->monitors.push_back({.name = "headless-0", .size = {1920, 1080}, .position = {0, 0}, .scale_factor = 1.0});
}

std::shared_ptr<LoopProxy> HeadlessEventLoop::proxy() { return proxy_; }

// Holders of the proxy may outlive the loop. After the close their sends give the event back
// instead of filling a queue that nobody reads.
HeadlessEventLoop::~HeadlessEventLoop() { proxy_->close(); }

// Each turn delivers one event. If a handler closes a window while posted events A and B are
// queued, the order is A, Destroyed, B. With nothing left it reports EventsDrained, sleeps until
// the proxy wakes it, and reports the end of the wait before it looks at the queue again.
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
                // The handler may send through the proxy, which takes this same mutex, so no event
                // is delivered with the lock held.
                lock.unlock();
                if (deliver(EventsDrained{})) {
                    break;
                }
                // The handler may just have queued internal events. They do not signal the
                // condition, so sleeping now would leave them lying.
                if (!state_->internal.empty()) {
                    continue;
                }
                lock.lock();
                // The condition is tested under the lock before sleeping, so an event sent between
                // the unlock and this line is not missed.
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
    // Closed before the last event goes out: whatever the handler sends while it deals with
    // LoopDestroyed is refused. Internal events still waiting are discarded, so LoopDestroyed is
    // the last event delivered.
    proxy_->close();
    state_->internal.clear();
    Event destroyed = LoopDestroyed{};
    function(destroyed, *this, flow);
    return quit_code ? *quit_code : flow.exit_code;
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessEventLoop::build_window(const WindowAttributes& attributes) {
    if (fail_next_window_) {
        auto reason = std::move(*fail_next_window_);
        fail_next_window_.reset();
        return std::unexpected(std::move(reason));
    }
    auto id = next_id_++;
    auto window = std::make_shared<HeadlessWindow>(state_, id, attributes);
    // Does not keep the window alive; its destructor removes the entry. The caller must hold the
    // returned pointer for as long as the window should exist.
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
    // Read before the window pointer is moved into the webview, since it is empty afterwards.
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

// Records the options of every call, answered or not. A responder can answer at once, and done
// then runs inside this call; with no responder, or one that returns nothing, the dialog stays
// open until answer_file_dialog.
void HeadlessDialogs::show_file_dialog(FileDialogOptions options,
                                       std::move_only_function<void(FileDialogAnswer)> done) {
    file_dialogs.push_back(options);
    if (file_responder) {
        if (auto answer = file_responder(options)) {
            done(std::move(*answer));
            return;
        }
    }
    open_file_dialogs.push_back({std::move(options), std::move(done)});
}

void HeadlessDialogs::show_message_box(MessageBoxOptions options, std::move_only_function<void(bool)> done) {
    message_boxes.push_back(options);
    if (message_responder) {
        if (auto answer = message_responder(options)) {
            done(*answer);
            return;
        }
    }
    open_message_boxes.push_back({std::move(options), std::move(done)});
}

bool HeadlessDialogs::answer_file_dialog(std::size_t index, FileDialogAnswer answer) {
    if (index >= open_file_dialogs.size()) {
        return false;
    }
    // Taken out of the list before its callback runs, because the callback may open or answer
    // other dialogs and so move the list's elements. Later dialogs move down: after 0 is answered,
    // the former 1 is the new 0.
    auto dialog = std::move(open_file_dialogs[index]);
    open_file_dialogs.erase(open_file_dialogs.begin() + static_cast<std::ptrdiff_t>(index));
    dialog.done(std::move(answer));
    return true;
}

bool HeadlessDialogs::answer_message_box(std::size_t index, bool answer) {
    if (index >= open_message_boxes.size()) {
        return false;
    }
    auto box = std::move(open_message_boxes[index]);
    open_message_boxes.erase(open_message_boxes.begin() + static_cast<std::ptrdiff_t>(index));
    box.done(answer);
    return true;
}

// The internal queue has no lock and does not wake a sleeping loop, so this belongs on the loop's
// thread, before the run or inside a handler. Other threads go through the proxy.
void HeadlessEventLoop::simulate_window_event(WindowEvent event) { state_->internal.push_back(event); }

void HeadlessEventLoop::quit(int code) { proxy_->quit(code); }

std::vector<NativeWindowId> HeadlessEventLoop::windows() const {
    std::vector<NativeWindowId> ids;
    for (const auto& [id, window] : state_->windows) {
        ids.push_back(id);
    }
    return ids;
}

// The pointer is only borrowed and ends with the window's last owner; an unknown id or a window
// already destroyed gives null.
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
