/*
 * Keeps the application's shared state behind one manager: the window table, the scheme handlers,
 * the reply responder and the page notices. Scripts for a page go through one helper that hands a
 * message to the event loop. The default responder and the notices are made before a loop is
 * known, so they share a sink that bind_loop fills later and that they read anew on each use.
 * Windows are stored without a reference to the manager and get one when handed out. Each stored
 * window is paired with a page share, opened before entry and forgotten when the window leaves.
 */
#include "core/application/manager.hpp"

#include <array>

#include "base/fatal.hpp"
#include "base/memory_budget.hpp"
#include "base/stage_probe.hpp"
#include "core/events/page_share.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/loop_message.hpp"

namespace zavik::core {

namespace {

std::expected<void, runtime::RuntimeError> deliver_script(const runtime::LoopContext& context,
                                                          runtime::WindowId window, std::string script,
                                                          platform::toolkit::EvaluationDone done = {}) {
    using runtime::LoopMessage;
    using runtime::PageMessage;
    return runtime::deliver_loop_message(
        context, LoopMessage{LoopMessage::ForPage{
                     window, PageMessage{PageMessage::RunScript{std::move(script), std::move(done)}}}});
}

constexpr std::array<base::Field, 1> kPageLoadFields{{{"url"}}};
constexpr base::RecordLayout kPageLoadLayout{"struct PageLoadPayload", kPageLoadFields};

}  // namespace

// The script closures copy the loop context and the window id instead of this handle, so keeping
// them does not keep the manager alive.
PageWindow WindowHandle::page_window() const {
    runtime::LoopContext context = dispatcher_.context();
    runtime::WindowId id = dispatcher_.window_id();
    std::function<void()> missed;
    // A handle as stored in the window table has no manager, and `missed` then stays empty. The
    // weak pointer keeps the closure from extending the life of the notices; an event missed after
    // they are gone is ignored.
    if (const SharedCoreManager& manager = app_.manager()) {
        missed = [notices = std::weak_ptr<PageNotices>(manager->notices_handle()), id] {
            if (auto alive = notices.lock()) alive->missed_event(id);
        };
    }
    return PageWindow{label_, page_listeners_,
                      [context, id](std::string script) { return deliver_script(context, id, std::move(script)); },
                      [context, id](std::string script, platform::toolkit::EvaluationDone done) {
                          return deliver_script(context, id, std::move(script), std::move(done));
                      },
                      page_share(id), std::move(missed)};
}

std::expected<void, runtime::RuntimeError> WindowHandle::deliver_tracked_script(
    std::string script, platform::toolkit::EvaluationDone done) const {
    return deliver_script(dispatcher_.context(), dispatcher_.window_id(), std::move(script), std::move(done));
}

ApplicationHandle clone_application_handle(const ApplicationHandle& handle) { return handle; }
WindowHandle clone_window_handle(const WindowHandle& handle) { return handle; }

base::Decoded<PageLoadPayload> decode_page_load_payload(const base::Json& arguments) {
    PageLoadPayload payload;
    // The layout has a single field, so the callback can ignore the index: whatever value it
    // receives is the url. An error from the record or from the string is passed on unchanged.
    auto status = base::decode_record(base::DecodeContext::direct(), arguments, kPageLoadLayout,
                                      [&](std::size_t, const base::Json& value, base::DecodeContext) -> base::Status {
                                          auto url = base::decode_string(value);
                                          if (!url) return base::fail(std::move(url.error()));
                                          payload.url = std::move(*url);
                                          return base::ok();
                                      });
    if (!status) return base::fail(std::move(status.error()));
    return payload;
}

RunEvent run_event_from_lifecycle(const runtime::AppLifecycleEvent& event) {
    using E = runtime::AppLifecycleEvent;
    return std::visit(
        [](const auto& kind) -> RunEvent {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, E::LoopStarted>) {
                return RunEvent{RunEvent::Ready{}};
            } else if constexpr (std::is_same_v<K, E::LoopResumed>) {
                return RunEvent{RunEvent::Resumed{}};
            } else if constexpr (std::is_same_v<K, E::WindowChanged>) {
                return RunEvent{RunEvent::WindowEvent{kind.label, kind.event}};
            } else if constexpr (std::is_same_v<K, E::EventsDrained>) {
                return RunEvent{RunEvent::MainEventsCleared{}};
            } else if constexpr (std::is_same_v<K, E::LastWindowClosed>) {
                return RunEvent{RunEvent::ExitRequested{kind.exit_tx}};
            } else if constexpr (std::is_same_v<K, E::LoopEnded>) {
                return RunEvent{RunEvent::Exit{}};
            } else {
                // Takes every kind not named above and reads its payload, so a new kind without a
                // `payload` member stops the build here instead of being lost silently.
                return RunEvent{RunEvent::UserEvent{kind.payload}};
            }
        },
        event.value);
}

// The call is rejected rather than dropped, so the page learns that nothing handles it.
void default_invoke_handler(IpcCall call) { reject_call_text(std::move(call.reply), kNotImplementedText); }

void default_page_load_hook(WindowHandle window, PageLoadPayload payload) {
    (void)window;
    (void)payload;
}

// The default responder's loop, given once the event loop exists.
struct CoreManager::LoopSink {
    // Guards `context`, which bind_loop may write while replies on other threads read it.
    std::mutex mutex;
    std::optional<runtime::LoopContext> context;
};

// A null state, an empty invoke handler or an empty load hook is replaced by its default here, so
// later code need not test for them. The sink must exist before the body runs, because the
// closures made there copy it.
CoreManager::CoreManager(Private, config::GeneratedContext context, CoreManagerParts parts)
    : plugins_(std::make_unique<SharedPluginStore>(std::move(parts.plugins))),
      uri_scheme_protocols_(std::move(parts.uri_scheme_protocols)),
      listeners_(new_event_listeners()),
      state_(parts.state ? std::move(parts.state) : std::make_shared<ManagedState>()),
      invoke_handler_(parts.invoke_handler ? std::move(parts.invoke_handler) : InvokeHandler(default_invoke_handler)),
      on_page_load_(parts.on_page_load ? std::move(parts.on_page_load) : PageLoadHook(default_page_load_hook)),
      settings_(std::make_shared<const config::AppSettings>(std::move(context.settings))),
      assets_(std::make_shared<const config::AssetStore>(std::move(context.assets))),
      default_window_icon_(std::move(context.defaultWindowIcon)),
      package_info_(std::move(context.packageInfo)),
      menu_(std::move(parts.menu)),
      window_event_handlers_(
          std::make_shared<const std::vector<GlobalWindowEventHandler>>(std::move(parts.window_event_handlers))),
      menu_event_handlers_(
          std::make_shared<const std::vector<GlobalMenuEventHandler>>(std::move(parts.menu_event_handlers))),
      loop_sink_(std::make_shared<LoopSink>()),
      responder_(std::move(parts.responder)),
      invoke_initialization_script_(std::move(parts.invoke_initialization_script)),
      invoke_key_(std::move(parts.invoke_key)) {
    // A responder that was passed in is used as it is. The default one captures the sink and not
    // the manager: the manager owns the responder, and a reference back would keep both alive
    // forever.
    if (!responder_) {
        responder_ = make_window_responder(HeldScriptSink([sink = loop_sink_](ReplyWindowId window, std::string script,
                                                                             base::Reservation held) {
            std::optional<runtime::LoopContext> context;
            {
                // The context is copied under the lock and used after it, so the sink's mutex is
                // not held while a script is being delivered.
                std::lock_guard lock(sink->mutex);
                context = sink->context;
            }
            // Marked before the context is tested, so the stage is recorded even when no loop is
            // bound and the script is dropped.
            base::mark_call_stage(base::CallStage::reply_queued);
            // Without a loop there is no page to answer. The script's room
            // is given back once the webview has run it or it is dropped.
            if (context) {
                (void)deliver_script(*context, window, std::move(script),
                                     platform::toolkit::EvaluationDone([held = std::move(held)]() mutable { held.release(); }));
            }
        }));
    }
    notices_ = PageNotices::make(
        [sink = loop_sink_](ReplyWindowId window, std::string script, platform::toolkit::EvaluationDone done) {
            std::optional<runtime::LoopContext> context;
            {
                std::lock_guard lock(sink->mutex);
                context = sink->context;
            }
            // False both when no loop is bound yet and when the delivery fails, so the notices can
            // tell that the script was not sent.
            return context && deliver_script(*context, window, std::move(script), std::move(done)).has_value();
        },
        // Notices whose room came back are sent from the loop, never from
        // the thread that gave the room back.
        [sink = loop_sink_](std::move_only_function<void()> work) {
            std::optional<runtime::LoopContext> context;
            {
                std::lock_guard lock(sink->mutex);
                context = sink->context;
            }
            // Without a context the post is skipped, `work` is destroyed unrun and the result is
            // false.
            return context &&
                   runtime::post_loop_message(*context, runtime::LoopMessage{runtime::LoopMessage::Job{std::move(work)}})
                       .has_value();
        });
}

CoreManager::~CoreManager() {
    // Windows still in the table never went through remove_window, so their shares are forgotten
    // here. No lock is taken: the last shared owner is gone, and a WindowSlot that outlives the
    // manager can no longer lock its weak pointer.
    for (const auto& [label, window] : windows_) forget_page_share(window.window_id());
}

// Replies sent through the default responder before this call are dropped, not kept for later. A
// second call replaces the context for everything sent afterwards.
void CoreManager::bind_loop(const runtime::LoopContext& context) {
    std::lock_guard lock(loop_sink_->mutex);
    loop_sink_->context = context;
}

WindowHandle CoreManager::handed_out(const WindowHandle& stored) const {
    // Gives the copy the manager reference that the stored handle lacks. In a const method
    // weak_from_this yields a pointer to const, hence the cast.
    return stored.with_manager(std::const_pointer_cast<CoreManager>(weak_from_this().lock()));
}

namespace {

// A window's page keeps its room from the moment its window is entered; a
// window that is not entered after all (a label taken, an allocation that
// failed) promises nothing.
struct PageRoomEntry {
    std::uint64_t window;
    bool entered = false;
    explicit PageRoomEntry(std::uint64_t id) : window(id) { (void)open_page_share(id); }
    ~PageRoomEntry() {
        if (!entered) forget_page_share(window);
    }
    PageRoomEntry(const PageRoomEntry&) = delete;
    PageRoomEntry& operator=(const PageRoomEntry&) = delete;
};

}  // namespace

bool CoreManager::insert_window(WindowHandle window) {
    // Declared before the lock and so destroyed after it: the share of a refused window is
    // forgotten with the table unlocked.
    PageRoomEntry room(window.window_id());
    // The manager owns the table, so a stored handle that owned the manager would form a cycle and
    // neither would ever be released.
    WindowHandle stored = window.with_manager(nullptr);
    std::lock_guard lock(windows_mutex_);
    // Copied out first, because `stored` is moved from in the same call that needs the label as
    // its key.
    std::string label = stored.label();
    // With a taken label nothing is replaced: the earlier window stays and the result is false.
    room.entered = windows_.try_emplace(std::move(label), std::move(stored)).second;
    return room.entered;
}

// The caller must hold windows_mutex_. A handle already stored under the label is moved out to
// `replaced` instead of being destroyed here, so that the caller can let it go after unlocking.
void CoreManager::enter_window_locked(WindowHandle handle, std::optional<WindowHandle>& replaced) {
    PageRoomEntry room(handle.window_id());
    // Stored without its share of the manager, as insert_window does.
    WindowHandle window = handle.with_manager(nullptr);
    auto it = windows_.find(window.label());
    if (it == windows_.end()) {
        std::string label = window.label();
        windows_.emplace(std::move(label), std::move(window));
    } else {
        replaced.emplace(std::move(it->second));
        it->second = std::move(window);
    }
    // Set last, so that an exception from the steps above leaves it false and the guard forgets
    // the share.
    room.entered = true;
}

namespace {

// A window put out of the table by another of its label keeps no room.
void forget_replaced(const std::optional<WindowHandle>& replaced, std::uint64_t window) {
    // A window may be entered again over its own entry, and its share must then survive. Replacing
    // window 7 by window 9 forgets the share of 7; replacing 7 by 7 forgets nothing.
    if (replaced && replaced->window_id() != window) forget_page_share(replaced->window_id());
}

}  // namespace

void CoreManager::replace_window(WindowHandle handle) {
    std::optional<WindowHandle> replaced;
    // Read now, because the handle is moved from before forget_replaced needs the id.
    const std::uint64_t id = handle.window_id();
    {
        std::lock_guard lock(windows_mutex_);
        enter_window_locked(std::move(handle), replaced);
    }
    // As in remove_window: the replaced handle goes after the lock.
    forget_replaced(replaced, id);
}

void CoreManager::replace_window(WindowHandle handle, WindowSlot slot) {
    std::optional<WindowHandle> replaced;
    const std::uint64_t id = handle.window_id();
    {
        std::lock_guard lock(windows_mutex_);
        enter_window_locked(std::move(handle), replaced);
        // The reservation ends under the same lock that entered the window, so a concurrent
        // reserve_window_slot counts a new label exactly once. release() cannot be used here,
        // since it locks the mutex already held. The reset keeps the slot's destructor from
        // lowering the count a second time. A slot of another manager is left alone and gives
        // itself back when destroyed.
        if (slot.manager_.lock().get() == this) {
            --windows_in_making_;
            slot.manager_.reset();
        }
    }
    forget_replaced(replaced, id);
}

std::optional<WindowSlot> CoreManager::reserve_window_slot(std::size_t most) const {
    std::lock_guard lock(windows_mutex_);
    // Reservations count like windows, so several creators cannot all pass the check before any
    // has entered its window. With `most` at 3, two windows and one in making give 2 + 1 >= 3, and
    // the request is refused.
    if (windows_.size() + windows_in_making_ >= most) return std::nullopt;
    ++windows_in_making_;
    return WindowSlot(weak_from_this());
}

WindowSlot::~WindowSlot() { release(); }
// The source ends up empty, so only one of the two slots gives the reservation back.
WindowSlot::WindowSlot(WindowSlot&& other) noexcept : manager_(std::move(other.manager_)) { other.manager_.reset(); }
WindowSlot& WindowSlot::operator=(WindowSlot&& other) noexcept {
    // Without this test, a slot assigned to itself would give up its own reservation.
    if (this != &other) {
        release();
        manager_ = std::move(other.manager_);
        other.manager_.reset();
    }
    return *this;
}
void WindowSlot::release() {
    // Nothing is counted for an empty slot or once the manager is gone. `manager` outlives the
    // lock guard, so the mutex still exists when it is unlocked, even if this was the last
    // reference.
    if (auto manager = manager_.lock()) {
        std::lock_guard lock(manager->windows_mutex_);
        --manager->windows_in_making_;
    }
    manager_.reset();
}

void CoreManager::remove_window(std::string_view label) {
    std::optional<WindowHandle> removed;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        // An unknown label is not an error: a repeated removal ends here, before any share or
        // notice is touched.
        if (it == windows_.end()) return;
        removed.emplace(std::move(it->second));
        windows_.erase(it);
    }
    // What its page still holds keeps the share until it goes; the table
    // forgets it.
    forget_page_share(removed->window_id());
    notices_->forget(removed->window_id());
    // The handle goes after the lock: releasing it may release the window's
    // last shares.
}

std::optional<WindowHandle> CoreManager::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // The copy is made while the lock is held, so another thread cannot erase the entry in the
    // middle of it.
    return handed_out(it->second);
}

std::set<std::string> CoreManager::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::set<std::string> labels;
    for (const auto& [label, window] : windows_) labels.insert(label);
    return labels;
}

// Callers go through the copies without holding the table's lock, so a window removed in the
// meantime may still appear among them.
std::vector<WindowHandle> CoreManager::windows_snapshot() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<WindowHandle> windows;
    windows.reserve(windows_.size());
    for (const auto& [label, window] : windows_) windows.push_back(handed_out(window));
    return windows;
}

std::expected<void, CoreError> CoreManager::run_script_in_all_windows(std::string_view script) const {
    for (const auto& window : windows_snapshot()) {
        auto sent = deliver_script(window.dispatcher().context(), window.window_id(), std::string(script));
        // The first failure ends the round: windows already visited have been sent the script, and
        // the remaining ones are not tried. With no windows at all the result is success.
        if (!sent) return std::unexpected(CoreError(CoreError::Runtime{std::move(sent.error())}));
    }
    return {};
}

// An unknown scheme gives null. The returned pointer shares ownership, so the protocol stays alive
// after the lock is released.
std::shared_ptr<UriSchemeProtocol> CoreManager::uri_scheme_protocol(std::string_view scheme) const {
    std::lock_guard lock(schemes_mutex_);
    auto it = uri_scheme_protocols_.find(scheme);
    return it == uri_scheme_protocols_.end() ? nullptr : it->second;
}

UriSchemeMap CoreManager::uri_scheme_protocols() const {
    std::lock_guard lock(schemes_mutex_);
    return uri_scheme_protocols_;
}

ReplyHandle CoreManager::reply_handle(runtime::WindowId window, CallbackFn callback, CallbackFn error) const {
    return ReplyHandle(responder_, window, callback, error);
}

SharedCoreManager new_core_manager(config::GeneratedContext context, CoreManagerParts parts) {
    // The manager has to be owned by a shared_ptr, because handed_out and reserve_window_slot rely
    // on weak_from_this, which is empty without such an owner.
    return std::make_shared<CoreManager>(CoreManager::Private{}, std::move(context), std::move(parts));
}

void remove_window(CoreManager& manager, std::string_view label) { manager.remove_window(label); }

std::set<std::string> window_labels(const CoreManager& manager) { return manager.window_labels(); }

std::optional<WindowHandle> find_window_by_label(const CoreManager& manager, std::string_view label) {
    return manager.find_window(label);
}

std::expected<void, CoreError> run_script_in_all_windows(const CoreManager& manager, std::string_view script) {
    return manager.run_script_in_all_windows(script);
}

}  // namespace zavik::core
