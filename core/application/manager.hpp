#pragma once
// The core manager: the one shared record of the application core (windows
// by label, plugins, URI-scheme handlers, event listeners, managed state, the
// handlers the builder carried, settings, the reply responder and the invoke
// key), and the handles through which windows, calls and commands reach it.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed_error.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "config/settings.hpp"
#include "core/errors/core_error.hpp"
#include "core/events/event.hpp"
#include "core/events/page_events.hpp"
#include "core/application/plugin.hpp"
#include "core/pages/page_notices.hpp"
#include "core/pages/reply.hpp"
#include "core/application/state.hpp"
#include "runtime/clipboard.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/page_listener_table.hpp"
#include "runtime/scheme_bridge.hpp"
#include "runtime/window_creation.hpp"
#include "runtime/window_dispatcher.hpp"
#include "runtime/window_event.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

class CoreManager;
using SharedCoreManager = std::shared_ptr<CoreManager>;

// The running application as the core and its modules see it: the loop
// sender with the runtime's shared stores, and the core manager. Copies
// share everything.
class ApplicationHandle {
public:
    ApplicationHandle(runtime::LoopContext loop, std::shared_ptr<runtime::ClipboardCell> clipboard,
                      SharedCoreManager manager)
        : loop_(std::move(loop)), clipboard_(std::move(clipboard)), manager_(std::move(manager)) {}

    const runtime::LoopContext& loop() const { return loop_; }
    const std::shared_ptr<runtime::ClipboardCell>& clipboard() const { return clipboard_; }
    const SharedCoreManager& manager() const { return manager_; }
    // The same application seen through another share of its manager (null
    // for the handles that the manager keeps of itself).
    ApplicationHandle with_manager(SharedCoreManager manager) const {
        return ApplicationHandle(loop_, clipboard_, std::move(manager));
    }

private:
    runtime::LoopContext loop_;
    std::shared_ptr<runtime::ClipboardCell> clipboard_;
    SharedCoreManager manager_;
};

// An application handle that does not keep the core manager alive: for
// handlers that the manager itself stores (event listeners), which would
// otherwise hold the manager that holds them.
class WeakApplicationHandle {
public:
    explicit WeakApplicationHandle(const ApplicationHandle& app)
        : app_(app.with_manager(nullptr)), manager_(app.manager()) {}

    // The full handle while the manager lives; none after.
    std::optional<ApplicationHandle> lock() const {
        auto manager = manager_.lock();
        if (!manager) return std::nullopt;
        return app_.with_manager(std::move(manager));
    }

private:
    ApplicationHandle app_;
    std::weak_ptr<CoreManager> manager_;
};

// One window as the core sees it. Copies share all but the label text.
class WindowHandle {
public:
    WindowHandle(const runtime::CreatedWindow& window, ApplicationHandle app)
        : label_(window.label),
          dispatcher_(window.dispatcher),
          menu_ids_(window.menu_ids),
          page_listeners_(window.page_listeners),
          app_(std::move(app)) {}

    const std::string& label() const { return label_; }
    const runtime::WindowDispatcher& dispatcher() const { return dispatcher_; }
    runtime::WindowId window_id() const { return dispatcher_.window_id(); }
    const runtime::SharedMenuIdTable& menu_ids() const { return menu_ids_; }
    const runtime::SharedPageListenerTable& page_listeners() const { return page_listeners_; }
    const ApplicationHandle& app() const { return app_; }
    const SharedCoreManager& manager() const { return app_.manager(); }

    // The window as an emit sees it: label, listener table, RunScript delivery.
    PageWindow page_window() const;
    // A script for the page with its completion: finished once the page has
    // run it, or when it is dropped (window gone, loop closed).
    std::expected<void, runtime::RuntimeError> deliver_tracked_script(std::string script,
                                                                      platform::toolkit::EvaluationDone done) const;
    // The same window with another share of the manager (see ApplicationHandle).
    WindowHandle with_manager(SharedCoreManager manager) const {
        WindowHandle copy = *this;
        copy.app_ = app_.with_manager(std::move(manager));
        return copy;
    }

private:
    std::string label_;
    runtime::WindowDispatcher dispatcher_;
    runtime::SharedMenuIdTable menu_ids_;
    runtime::SharedPageListenerTable page_listeners_;
    ApplicationHandle app_;
};

ApplicationHandle clone_application_handle(const ApplicationHandle& handle);
WindowHandle clone_window_handle(const WindowHandle& handle);

// The page-load notice's arguments.
struct PageLoadPayload {
    std::string url;
    bool operator==(const PageLoadPayload&) const = default;
};
// {"url": text} or [url]; other keys are skipped.
base::Decoded<PageLoadPayload> decode_page_load_payload(const base::Json& arguments);

// One page call that is neither the page-load notice nor refused by the
// key check. Move-only: whoever holds it owes the page its answer.
struct IpcCall {
    WindowHandle window;
    std::shared_ptr<ManagedState> state;
    std::string command;
    base::Json arguments = base::Json::object();
    ReplyHandle reply;
};

// The application's form of a run-loop event, kind for kind.
struct RunEvent {
    struct Ready {};
    struct Resumed {};
    struct WindowEvent {
        std::string label;
        runtime::WindowStateEvent event;
    };
    struct MainEventsCleared {};
    struct ExitRequested {
        runtime::PreventSender<runtime::ExitPrevent> api;
    };
    struct Exit {};
    struct UserEvent {
        std::any payload;
    };
    using Value = std::variant<Ready, Resumed, WindowEvent, MainEventsCleared, ExitRequested, Exit, UserEvent>;
    Value value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};
RunEvent run_event_from_lifecycle(const runtime::AppLifecycleEvent& event);

// The application command handler: page commands that are neither module
// nor plugin calls. It owns the duty to answer the call.
using InvokeHandler = std::function<void(IpcCall call)>;
using PageLoadHook = std::function<void(WindowHandle window, PageLoadPayload payload)>;
// A URI-scheme handler registered on the application, called with the
// application handle for every request of its scheme on every window.
using UriSchemeProtocol = std::function<std::expected<runtime::SchemeResponse, base::BoxedError>(
    const ApplicationHandle& app, const runtime::SchemeRequest& request)>;
using UriSchemeMap = std::map<std::string, std::shared_ptr<UriSchemeProtocol>, std::less<>>;
// Application-wide handlers, called for every window.
using GlobalWindowEventHandler = std::function<void(const WindowHandle& window, const runtime::WindowStateEvent& event)>;
using GlobalMenuEventHandler = std::function<void(const WindowHandle& window, const std::string& menu_item_id)>;

// Answers the call with the error "not implemented".
void default_invoke_handler(IpcCall call);
// Does nothing.
void default_page_load_hook(WindowHandle window, PageLoadPayload payload);

inline constexpr std::string_view kNotImplementedText = "not implemented";

// What new_core_manager is built from besides the generated context.
struct CoreManagerParts {
    PluginStore plugins;
    InvokeHandler invoke_handler = default_invoke_handler;
    PageLoadHook on_page_load = default_page_load_hook;
    UriSchemeMap uri_scheme_protocols;
    std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
    std::vector<GlobalWindowEventHandler> window_event_handlers;
    std::optional<runtime::Menu> menu;
    std::vector<GlobalMenuEventHandler> menu_event_handlers;
    // Null: respond_in_window through the event loop, once bind_loop has
    // given the manager its loop (replies before that are dropped).
    std::shared_ptr<const ReplyResponder> responder;
    std::string invoke_initialization_script;
    std::string invoke_key;
};

class CoreManager;

// A place for one window that is being made, counted with the open ones
// until the window is entered or the slot goes.
class WindowSlot {
public:
    WindowSlot() = default;
    ~WindowSlot();
    WindowSlot(WindowSlot&& other) noexcept;
    WindowSlot& operator=(WindowSlot&& other) noexcept;
    WindowSlot(const WindowSlot&) = delete;
    WindowSlot& operator=(const WindowSlot&) = delete;

private:
    friend class CoreManager;
    explicit WindowSlot(std::weak_ptr<const CoreManager> manager) : manager_(std::move(manager)) {}
    void release();
    std::weak_ptr<const CoreManager> manager_;
};

class CoreManager : public std::enable_shared_from_this<CoreManager> {
public:
    // Use new_core_manager.
    struct Private {};
    CoreManager(Private, config::GeneratedContext context, CoreManagerParts parts);
    // Its windows go with it: their pages' promises go back.
    ~CoreManager();
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    // --- window table ------------------------------------------------------
    // False, keeping the entry, when the label is taken.
    bool insert_window(WindowHandle window);
    // Enters the window under its label, replacing an entry of that label,
    // all under one hold of the lock, so that no reader sees the label absent.
    void replace_window(WindowHandle window);
    // Entering a window that took a slot gives the slot back under the same
    // hold of the lock, so the window is never counted twice.
    void replace_window(WindowHandle window, WindowSlot slot);
    // A slot while the open windows and those being made are fewer than
    // `most`, counted under the table's lock; none otherwise.
    std::optional<WindowSlot> reserve_window_slot(std::size_t most) const;
    // A label that is not in the table changes nothing.
    void remove_window(std::string_view label);
    std::optional<WindowHandle> find_window(std::string_view label) const;
    std::set<std::string> window_labels() const;
    // Copies of every entry, taken under the lock, for deliveries made after it.
    std::vector<WindowHandle> windows_snapshot() const;
    // Delivers the script to every window, in table order, from a snapshot
    // taken under the lock and with no lock held (a delivery on the loop
    // thread runs at once and may reach the table again); the first failed
    // delivery ends the walk and is returned.
    std::expected<void, CoreError> run_script_in_all_windows(std::string_view script) const;

    // --- shared parts ------------------------------------------------------
    SharedPluginStore& plugins() const { return *plugins_; }
    // A copy of the handler stored under the scheme, if any.
    std::shared_ptr<UriSchemeProtocol> uri_scheme_protocol(std::string_view scheme) const;
    UriSchemeMap uri_scheme_protocols() const;
    const SharedEventListeners& listeners() const { return listeners_; }
    const std::shared_ptr<ManagedState>& state() const { return state_; }
    const InvokeHandler& invoke_handler() const { return invoke_handler_; }
    const PageLoadHook& on_page_load() const { return on_page_load_; }
    const std::shared_ptr<const config::AppSettings>& settings() const { return settings_; }
    const std::shared_ptr<const config::AssetStore>& assets() const { return assets_; }
    const std::optional<config::WindowIcon>& default_window_icon() const { return default_window_icon_; }
    const config::AppPackageInfo& package_info() const { return package_info_; }
    const std::optional<runtime::Menu>& menu() const { return menu_; }
    const std::shared_ptr<const std::vector<GlobalWindowEventHandler>>& window_event_handlers() const {
        return window_event_handlers_;
    }
    const std::shared_ptr<const std::vector<GlobalMenuEventHandler>>& menu_event_handlers() const {
        return menu_event_handlers_;
    }
    const std::shared_ptr<const ReplyResponder>& responder() const { return responder_; }
    const std::string& invoke_initialization_script() const { return invoke_initialization_script_; }
    const std::string& invoke_key() const { return invoke_key_; }

    // The reply handle of one call from the window.
    ReplyHandle reply_handle(runtime::WindowId window, CallbackFn callback, CallbackFn error) const;
    // What pages are told of calls refused at their door and of messages
    // that could not be read.
    PageNotices& notices() const { return *notices_; }
    const std::shared_ptr<PageNotices>& notices_handle() const { return notices_; }

    // Gives the default responder its event loop; later calls replace it.
    void bind_loop(const runtime::LoopContext& context);

private:
    struct LoopSink;

    // The table's handles hold no share of the manager (the manager would
    // keep itself alive); they get one as they are handed out.
    WindowHandle handed_out(const WindowHandle& stored) const;

    friend class WindowSlot;
    void enter_window_locked(WindowHandle window, std::optional<WindowHandle>& replaced);

    mutable std::mutex windows_mutex_;
    std::map<std::string, WindowHandle, std::less<>> windows_;
    // Windows being made under a slot.
    mutable std::size_t windows_in_making_ = 0;
    std::unique_ptr<SharedPluginStore> plugins_;
    mutable std::mutex schemes_mutex_;
    UriSchemeMap uri_scheme_protocols_;
    SharedEventListeners listeners_;
    std::shared_ptr<ManagedState> state_;
    InvokeHandler invoke_handler_;
    PageLoadHook on_page_load_;
    std::shared_ptr<const config::AppSettings> settings_;
    std::shared_ptr<const config::AssetStore> assets_;
    std::optional<config::WindowIcon> default_window_icon_;
    config::AppPackageInfo package_info_;
    std::optional<runtime::Menu> menu_;
    std::shared_ptr<const std::vector<GlobalWindowEventHandler>> window_event_handlers_;
    std::shared_ptr<const std::vector<GlobalMenuEventHandler>> menu_event_handlers_;
    std::shared_ptr<LoopSink> loop_sink_;
    std::shared_ptr<const ReplyResponder> responder_;
    std::shared_ptr<PageNotices> notices_;
    std::string invoke_initialization_script_;
    std::string invoke_key_;
};

// Moves the settings, assets, icon and package info out of the context.
// Called once by the entry.
SharedCoreManager new_core_manager(config::GeneratedContext context, CoreManagerParts parts);

// --- operations on the core ---------------------------------------------------
void remove_window(CoreManager& manager, std::string_view label);
std::set<std::string> window_labels(const CoreManager& manager);
std::optional<WindowHandle> find_window_by_label(const CoreManager& manager, std::string_view label);
std::expected<void, CoreError> run_script_in_all_windows(const CoreManager& manager, std::string_view script);

// A copy of the stored value; fatal "state() called before manage() for
// given type" when the type was never stored.
template <class T>
T managed_state_get(const ApplicationHandle& app) {
    return app.manager()->state()->template state<T>();
}
// The stored value itself; fatal "state: get() called before set() for given
// type" when the type was never stored.
template <class T>
T& managed_state_require(const CoreManager& manager) {
    return manager.state()->template require<T>();
}

}  // namespace zavik::core
