/*
 * Builds a native window, its menu and its webview from one request, and returns the record that
 * the window table keeps. There are two ways in: on the loop thread the window is built and
 * entered in the table at once, while the queued path sends a job that the loop runs later. Both
 * pick the window's id first, so that the webview's callbacks and the caller's dispatcher name the
 * same window. The callbacks reach the runtime through weak contexts or a message sender, and
 * browsing contexts are shared through a store guarded by its mutex.
 */
#include "runtime/window_creation.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/dispatch.hpp"

namespace zavik::runtime {

namespace {

constexpr std::string_view kLogTarget = "zavik::runtime";

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new item here. Quit leaves the switch and shares the final return, which also gives the function
// a value on every path.
toolkit::PredefinedMenuItem to_predefined(NativeMenuItem item) {
    using P = toolkit::PredefinedMenuItem;
    switch (item) {
    case NativeMenuItem::Separator: return P::Separator;
    case NativeMenuItem::Copy: return P::Copy;
    case NativeMenuItem::Cut: return P::Cut;
    case NativeMenuItem::Paste: return P::Paste;
    case NativeMenuItem::SelectAll: return P::SelectAll;
    case NativeMenuItem::Undo: return P::Undo;
    case NativeMenuItem::Redo: return P::Redo;
    case NativeMenuItem::Minimize: return P::Minimize;
    case NativeMenuItem::Hide: return P::Hide;
    case NativeMenuItem::CloseWindow: return P::CloseWindow;
    case NativeMenuItem::Quit: break;
    }
    return P::Quit;
}

// Built like to_predefined: Cancelled breaks out to the final return, so any value outside the
// named kinds would also read as a cancelled drop.
WindowStateEvent::FileDrop::Kind to_drop_kind(toolkit::FileDrop::Kind kind) {
    switch (kind) {
    case toolkit::FileDrop::Kind::Hover:
        return WindowStateEvent::FileDrop::Kind::Hover;
    case toolkit::FileDrop::Kind::Drop:
        return WindowStateEvent::FileDrop::Kind::Drop;
    case toolkit::FileDrop::Kind::Cancelled:
        break;
    }
    return WindowStateEvent::FileDrop::Kind::Cancelled;
}

}  // namespace

// The environment is read again on each call. An unset variable gives false, and so do "1" and
// "TRUE".
bool automation_enabled() {
    const char* value = std::getenv("ZAVIK_AUTOMATION");
    return value != nullptr && std::string_view(value) == "true";
}

// Without a primary monitor the scale falls back to 1, so a logical length counts as the same
// number of pixels.
toolkit::WindowAttributes held_attributes(toolkit::WindowTarget& target, toolkit::WindowAttributes attributes) {
    auto primary = target.primary_monitor();
    return toolkit::bounded_attributes(std::move(attributes), toolkit::display_area(target.available_monitors()),
                                       primary ? primary->scale_factor : 1.0);
}

// Half of the space left over goes before the window. A monitor at x 1920 and 1920 wide with an
// 800 wide client gives 1920 + (1920 - 800) / 2 = 2480. The casts to signed come before the
// subtraction because a client larger than the monitor must give a negative offset, not a wrapped
// one: (1280 - 1600) / 2 = -160.
void centre_on_monitor(toolkit::Window& window, std::uint32_t client_width, std::uint32_t client_height) {
    auto monitor = window.current_monitor();
    auto x = monitor.position.x +
             (static_cast<std::int32_t>(monitor.size.width) - static_cast<std::int32_t>(client_width)) / 2;
    auto y = monitor.position.y +
             (static_cast<std::int32_t>(monitor.size.height) - static_cast<std::int32_t>(client_height)) / 2;
    window.set_outer_position(toolkit::PixelPosition{x, y});
    window.request_redraw();
}

// Walks the entries in order and calls itself for submenus, passing the same items map down.
// Numeric ids therefore share one space across all levels of a menu, and an item can be found
// without knowing its submenu.
void menu_to_toolkit(const Menu& menu, toolkit::Menu& target,
                     std::map<std::uint16_t, std::shared_ptr<toolkit::MenuItem>>& items) {
    for (const auto& entry : menu.entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            toolkit::MenuItemAttributes attributes{item->numeric_id, item->title, item->enabled, item->selected, {}};
            if (item->accelerator) {
                auto parsed = toolkit::parse_accelerator(*item->accelerator);
                if (!parsed) {
                    base::fatal("invalid accelerator");
                }
                attributes.accelerator = *parsed;
            }
            items.insert_or_assign(item->numeric_id, target.add_item(attributes));
        } else if (const auto* native = std::get_if<NativeMenuItem>(&entry)) {
            target.add_predefined(to_predefined(*native));
        } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
            // The submenu is added even when it has no menu of its own; it then stays empty.
            auto nested = target.add_submenu(sub->title, sub->enabled);
            if (sub->menu) {
                menu_to_toolkit(*sub->menu, *nested, items);
            }
        }
    }
}

// The order matters: the menu goes into the attributes before the window is built, the window's id
// is recorded before the webview exists, and the browsing context is found before the webview that
// uses it. A window that cannot be built is fatal, while a webview that cannot be built comes back
// as an error.
std::expected<WindowRecord, RuntimeError> build_webview_window(WindowId id, toolkit::WindowTarget& target,
                                                               const std::shared_ptr<WebContextStore>& store,
                                                               const LoopContext& context, WindowRequest request) {
    // Shared by the file-drop callback and the finished record, so listeners added through the
    // record later are the ones a drop reaches.
    auto listeners = std::make_shared<WindowListeners>();
    auto& settings = request.window_builder;
    // Stays absent for a window without a menu, which differs from a menu that has no custom
    // items: that one leaves an empty map.
    std::optional<std::map<std::uint16_t, std::shared_ptr<toolkit::MenuItem>>> menu_items;
    if (settings.menu) {
        auto bar = target.new_menu_bar();
        menu_items.emplace();
        menu_to_toolkit(*settings.menu, *bar, *menu_items);
        settings.attributes.menu = std::move(bar);
    }
    // The window's drag and drop follows the same flag that decides below whether the webview gets
    // a drop handler.
    settings.attributes.drag_and_drop = request.webview.file_drop_enabled;

    // The attributes are copied, not moved, because focused, transparent and theme are still read
    // from settings further down.
    auto built = target.build_window(held_attributes(target, settings.attributes));
    if (!built) {
        base::fatal(fmt::format("failed to build the native window: {}", built.error()));
    }
    std::shared_ptr<toolkit::Window> window = std::move(*built);
    window->request_redraw();
    // The IPC callbacks below look the native id up in this table and treat a miss as fatal, so
    // the entry has to be there before the webview can post anything.
    context.window_ids->record(window->id(), id);
    if (settings.center) {
        // The size is asked of the built window, since held_attributes may have changed the one
        // requested.
        auto size = window->inner_size();
        centre_on_monitor(*window, size.width, size.height);
    }

    toolkit::WebviewBuilder builder;
    builder.url = request.url;
    builder.focused = settings.attributes.focused;
    builder.transparent = settings.attributes.transparent;
    builder.accept_first_mouse = request.webview.accept_first_mouse;
    if (request.webview.file_drop_enabled) {
        builder.file_drop_handler = [listeners](const toolkit::FileDrop& drop) {
            WindowStateEvent event{WindowStateEvent::FileDrop{to_drop_kind(drop.kind), drop.paths}};
            return call_window_listeners(*listeners, event);
        };
    }
    if (request.navigation_handler) {
        builder.navigation_handler = [handler = std::move(*request.navigation_handler)](const std::string& text) {
            auto url = base::Url::parse(text);
            if (!url) {
                return true;  // not a URL: allowed without asking
            }
            return handler(*url);
        };
    }
    builder.user_agent = request.webview.user_agent;
    builder.additional_browser_args = request.webview.additional_browser_args;
    if (settings.attributes.theme) {
        builder.theme = *settings.attributes.theme;
    }
    builder.plain_http_schemes = request.plain_http_schemes;
    builder.max_scheme_body_bytes = kMaxSchemeRequestBodyBytes;
    builder.max_page_message_bytes = request.max_page_message_bytes;
    if (request.ipc_handler) {
        // The webview is the table's: a strong share of the table here would
        // keep both alive for ever.
        builder.ipc_handler = [weak = WeakLoopContext(context), label = request.label,
                               handler = std::move(*request.ipc_handler), menu_ids = request.menu_ids,
                               page_listeners = request.page_listeners](toolkit::NativeWindowId native,
                                                                        std::string text) {
            // The weak context is locked anew for each message, and the strong copy lives only as
            // long as this call.
            auto context = weak.lock();
            if (!context) {
                return;  // the runtime is going away
            }
            auto window_id = context->window_ids->find(native);
            if (!window_id) {
                base::fatal("IPC message from a window that the runtime does not know");
            }
            // A fresh dispatcher and copies of the captured tables let the handler act on the
            // window that posted, without finding its record.
            CreatedWindow posting{WindowDispatcher(*context, *window_id), label, menu_ids, page_listeners};
            handler(posting, std::move(text));
        };
    }
    if (request.held_ipc_handler) {
        // The same wiring as the text handler, but the message is handed over as a
        // PageMessageRead, which is moved on to the handler unread.
        builder.held_ipc_handler = [weak = WeakLoopContext(context), label = request.label,
                                    handler = std::move(*request.held_ipc_handler), menu_ids = request.menu_ids,
                                    page_listeners = request.page_listeners](
                                       toolkit::NativeWindowId native,
                                       toolkit::PageMessageRead message) {
            auto context = weak.lock();
            if (!context) {
                return;  // the runtime is going away
            }
            auto window_id = context->window_ids->find(native);
            if (!window_id) {
                base::fatal("IPC message from a window that the runtime does not know");
            }
            CreatedWindow posting{WindowDispatcher(*context, *window_id), label, menu_ids, page_listeners};
            handler(posting, std::move(message));
        };
    }
    if (request.message_account) {
        // Unlike the IPC handlers, an unknown window or a runtime that has gone is not fatal here:
        // the answer is a default Account.
        builder.message_account = [weak = WeakLoopContext(context), account = std::move(request.message_account)](
                                      toolkit::NativeWindowId native) {
            auto context = weak.lock();
            auto window_id = context ? context->window_ids->find(native) : std::nullopt;
            return window_id ? account(*window_id) : base::Account{};
        };
    }
    // Each handler is moved out of the request into its own callback, so the request's protocol
    // list is spent after this loop.
    for (auto& [scheme, handler] : request.uri_scheme_protocols) {
        builder.schemes.emplace_back(scheme, [handler = std::move(handler)](toolkit::HttpRequest http) {
            return scheme_bridge(handler, std::move(http));
        });
    }
    builder.initialization_scripts = std::move(request.webview.initialization_scripts);
    builder.clipboard = request.webview.clipboard;
    builder.load_failure_hint = request.webview.load_failure_hint;

    // Held until the function returns, so that finding or making the context, building the webview
    // and undoing a failed entry form one step for other users of this mutex.
    std::lock_guard lock(store->mutex);
    bool automation = automation_enabled();
    // Under automation the data directory is the key, so windows with the same directory share one
    // browsing context. Otherwise a random key gives each window its own, even when directories
    // match.
    std::optional<std::filesystem::path> key;
    if (automation) {
        key = request.webview.data_directory;
    } else {
        key = std::filesystem::path(base::uuid_v4());
    }
    // The lookup inserts an empty slot for a new key, so a null value means first use. The
    // reference lets the assignment below fill the slot in the store itself.
    auto& browsing = store->contexts[key];
    if (!browsing) {
        browsing = target.new_browsing_context(request.webview.data_directory, automation);
    }
    auto webview = target.build_webview(window, std::move(builder), browsing);
    if (!webview) {
        // The random key belongs to this window alone, so its entry goes with the failure. Under
        // automation other windows may be using the same context, and the entry stays.
        if (!automation) {
            store->contexts.erase(key);
        }
        return std::unexpected(RuntimeError(RuntimeError::CreateWebview{base::BoxedError(webview.error())}));
    }
    // Always queued: the loop turns it into a window focus event. Only the
    // sender is kept, never the table that holds this webview.
    (*webview)->set_focus_handler([proxy = context.proxy, id](bool focused) {
        (void)proxy->send(std::make_unique<LoopMessage>(
            LoopMessage::ForPage{id, PageMessage{PageMessage::FocusChanged{focused}}}));
    });

    WindowRecord record;
    record.label = std::move(request.label);
    // The handle is given the key only when the context is this window's own; a shared one is
    // marked by an absent key.
    record.window = WebviewWindow{std::make_shared<WebviewHandle>(automation ? std::nullopt : key,
                                                                  std::move(*webview), store)};
    record.window_listeners = std::move(listeners);
    record.menu_items = std::move(menu_items);
    return record;
}

std::expected<CreatedWindow, RuntimeError> create_window_on_loop_thread(Runtime& runtime, WindowRequest request) {
    // These copies are taken first because the request is moved into the build, and the returned
    // CreatedWindow still needs them.
    auto label = request.label;
    auto menu_ids = request.menu_ids;
    auto page_listeners = request.page_listeners;
    auto id = base::random_u64();
    auto context = runtime.context;
    auto record = build_webview_window(id, runtime.loop->target(), context.web_contexts, context, std::move(request));
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    // Declared outside the block so that a record displaced by the same id is destroyed after the
    // borrow of the table has ended, not during it.
    std::optional<WindowRecord> replaced;
    {
        auto records = context.windows->borrow_mut();
        auto [it, inserted] = records->try_emplace(id);
        if (!inserted) {
            replaced = std::move(it->second);
        }
        it->second = std::move(*record);
    }
    return CreatedWindow{WindowDispatcher(context, id), std::move(label), std::move(menu_ids),
                         std::move(page_listeners)};
}

// The id is drawn here, not on the loop, so the returned dispatcher can address the window before
// it is built. An error returned here concerns delivery of the job; a failed build is logged by
// the job itself.
std::expected<CreatedWindow, RuntimeError> queue_window_creation(const LoopContext& context, WindowRequest request) {
    auto label = request.label;
    auto menu_ids = request.menu_ids;
    auto page_listeners = request.page_listeners;
    auto id = base::random_u64();
    // The lambda is mutable because it moves the request out when it runs, so one job can build
    // one window.
    BuildHandler job = [request = std::move(request), context, id](
                           toolkit::WindowTarget& target,
                           const std::shared_ptr<WebContextStore>& store) mutable -> std::expected<WindowRecord, RuntimeError> {
        // Copied before the move below, since the log line needs the label after the request is
        // gone.
        auto label = request.label;
        auto record = build_webview_window(id, target, store, context, std::move(request));
        if (!record) {
            // The caller already holds a CreatedWindow: say why it never opens.
            base::log_error(kLogTarget,
                            fmt::format("failed to create window `{}`: {}", label, record.error().message()));
        }
        return record;
    };
    auto delivered = deliver_loop_message(context, LoopMessage(LoopMessage::BuildWebviewWindow{id, std::move(job)}));
    if (!delivered) {
        return std::unexpected(std::move(delivered.error()));
    }
    return CreatedWindow{WindowDispatcher(context, id), std::move(label), std::move(menu_ids),
                         std::move(page_listeners)};
}

std::expected<CreatedWindow, RuntimeError> create_window_from_handle(const LoopContext& context,
                                                                     WindowRequest request) {
    return queue_window_creation(LoopContext(context), std::move(request));
}

}  // namespace zavik::runtime
