#include "core/bridge/ipc_entry.hpp"

#include <iostream>
#include <new>
#include <optional>

#include "base/decode.hpp"
#include "base/fatal.hpp"
#include "base/memory_budget.hpp"
#include "base/stage_probe.hpp"
#include "core/application/plugin_routing.hpp"
#include "base/held_buffer.hpp"
#include "core/bridge/call_ids.hpp"
#include "core/bridge/dispatch.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/invoke_key.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/ipc_scope.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/loop_message.hpp"

namespace zavik::core {

namespace {

// What the page's console gets when a call could not even be read; its ids
// are not known yet, so no callback can be answered.
constexpr std::string_view kReadOutOfMemoryText = "out of memory while reading the call";
constexpr std::string_view kReadFailedText = "the call could not be read";

// The page a message came from, as its notices see it: no more than its
// manager and its window's id, so that a page is told even when a handle
// of its window cannot be made.
struct PageDoor {
    const CoreManager& manager;
    ReplyWindowId window;
};

// A line on the page's console, at the fixed cost of a notice.
void report_unread_call(const PageDoor& page, std::string_view text) { page.manager.notices().console(page.window, text); }

// The call's ids, when they were read and its key is the page's: only
// then may its error function be answered.
std::optional<CallIds> keyed_ids(const PageDoor& page, const std::optional<CallIds>& ids) {
    if (!ids || !ids->invoke_key || !invoke_key_matches(*ids->invoke_key, page.manager.invoke_key())) {
        return std::nullopt;
    }
    return ids;
}

// A call the door refused for want of room: answered through its error
// function with the budget's text when its ids and key can be read from
// its text, else told on the page's console. Either way it costs the page
// a fixed few bytes, never the call's own.
void refuse_at_door(const PageDoor& page, const std::optional<CallIds>& ids, std::uint64_t bytes) {
    if (auto keyed = keyed_ids(page, ids)) {
        page.manager.notices().refuse(page.window, keyed->error, keyed->call, bytes);
        return;
    }
    std::string text;
    try {
        text = base::client_budget().exceeded_message(bytes);
    } catch (...) {
        text.clear();
    }
    report_unread_call(page, text.empty() ? kReadOutOfMemoryText : std::string_view(text));
}

// A call that could not be read for another reason: the same, with `text`.
void refuse_unread(const PageDoor& page, const std::optional<CallIds>& ids, std::string_view text) {
    if (auto keyed = keyed_ids(page, ids)) {
        page.manager.notices().refuse_text(page.window, keyed->error, text);
        return;
    }
    report_unread_call(page, text);
}

// The short-string room inside a string object holds nothing of the
// budget's.
std::uint64_t heap_bytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

}  // namespace

bool is_local_page(const base::Url& page_url, const base::Url& app_url) { return app_url.can_make_relative(page_url); }

void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window, std::string message) {
    handle_ipc_message(app, window, base::Held<std::string>{std::move(message), {}});
}

void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window,
                        base::Held<std::string> message) {
    base::mark_call_stage(base::CallStage::received);
    // Nothing may leave this function: it is called from the toolkit's
    // message signal, and an exception there ends the process.
    const PageDoor door{*app.manager(), window.dispatcher.window_id()};
    std::optional<WindowHandle> made;
    try {
        made.emplace(window, clone_application_handle(app));
    } catch (...) {
        // Its ids are read without an allocation; the page is told through
        // its notices, which need no handle.
        refuse_unread(door, scan_call_ids(message.value), kReadOutOfMemoryText);
        return;
    }
    const WindowHandle& handle = *made;
    // The door: the message (counted since it was read, in its page's
    // share) and the room its answer will take at the least come out of
    // the page's room before anything of the call runs. A call refused
    // here has no effect; an admitted one's answer always goes.
    base::Reservation envelope = std::move(message.room);
    base::Reservation answer;
    try {
        base::MemoryBudget& budget = base::client_budget();
        const base::Account page{&budget, page_share(handle.window_id())};
        if (envelope.budget() != &budget) envelope.release();
        if (envelope) envelope.move_to(page.share);
        std::uint64_t lacking = 0;
        const std::uint64_t bytes = heap_bytes(message.value);
        if (envelope.bytes() < bytes && !base::admit(envelope, bytes - envelope.bytes(), page)) {
            lacking = bytes - envelope.bytes();
        } else if (auto room = base::admit_new(std::max<std::uint64_t>(budget.small_bytes(), 1), page)) {
            answer = std::move(*room);
        } else {
            lacking = std::max<std::uint64_t>(budget.small_bytes(), 1);
        }
        if (lacking > 0) {
            refuse_at_door(door, scan_call_ids(message.value), lacking);
            return;
        }
    } catch (...) {
        // Its ids are read without an allocation.
        refuse_unread(door, scan_call_ids(message.value), kReadOutOfMemoryText);
        return;
    }
    std::optional<base::Decoded<InvokePayload>> payload;
    try {
        payload.emplace(decode_invoke_payload(message.value));
        message.value = std::string();
        if (!*payload) {
            report_unread_call(door, core_error_from_json_error(std::move(payload->error())).message());
            return;
        }
    } catch (const std::bad_alloc&) {
        payload.reset();
        refuse_unread(door, scan_call_ids(message.value), kReadOutOfMemoryText);
        return;
    } catch (...) {
        payload.reset();
        refuse_unread(door, scan_call_ids(message.value), kReadFailedText);
        return;
    }
    try {
        (void)window_on_message(handle, std::move(**payload), std::cerr, std::move(answer));
    } catch (...) {
        // Only the key check can end here, before the call counts as one:
        // like a call with a wrong key, it is not answered.
    }
}

std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload) {
    return window_on_message(window, std::move(payload), std::cerr);
}

std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics) {
    return window_on_message(window, std::move(payload), diagnostics, base::Reservation());
}

namespace {

std::expected<void, CoreError> route_checked_call(const WindowHandle& window, InvokePayload payload,
                                                  std::optional<IpcCall>& held, base::Reservation& answer);

}  // namespace

std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics, base::Reservation answer) {
    const SharedCoreManager& manager = window.manager();
    if (!check_invoke_key(payload.invoke_key, manager->invoke_key(), diagnostics)) {
        return std::unexpected(CoreError(CoreError::InvokeKey{}));
    }
    // From here the call's ids are known: whatever fails on its way answers
    // the call, once. A call already handed on is answered by its handle.
    const CallbackFn callback = payload.callback;
    const CallbackFn error = payload.error;
    std::optional<IpcCall> held;
    std::string_view failure;
    try {
        return route_checked_call(window, std::move(payload), held, answer);
    } catch (const std::bad_alloc&) {
        failure = kAnswerOutOfMemoryText;
    } catch (...) {
        failure = kAnswerFailedText;
    }
    try {
        if (!held) {
            ReplyHandle reply = manager->reply_handle(window.window_id(), callback, error);
            reply.admit_answer(std::move(answer));
            reject_call_text(std::move(reply), failure);
        } else if (held->reply.pending()) {
            held->arguments = base::Json();
            reject_call_text(std::move(held->reply), failure);
        }
    } catch (...) {
        // The reply path answers its own failures with a fixed text.
    }
    return {};
}

namespace {

std::expected<void, CoreError> route_checked_call(const WindowHandle& window, InvokePayload payload,
                                                  std::optional<IpcCall>& held, base::Reservation& answer) {
    const SharedCoreManager& manager = window.manager();

    // The window is live while its own message is handled.
    auto page_url = window.dispatcher().get_url();
    if (!page_url) base::fatal("failed to get the url of the window whose message is handled");

    const bool local = is_local_page(*page_url, app_url(*manager->settings()));
    std::optional<std::expected<RemoteAccessRule, std::string>> remote;
    if (!local) {
        const auto& scope = manager->state()->state<IpcScope>();
        remote.emplace(find_remote_access_rule(scope, window.label(), *page_url));
    }

    if (payload.cmd == kInitializedCommand) {
        auto page_load = decode_page_load_payload(payload.arguments);
        if (!page_load) return std::unexpected(core_error_from_json_error(std::move(page_load.error())));
        run_page_load_hooks(*manager, window, *page_load);
        return {};
    }

    // Held by the caller, so that a failure on the way still finds the
    // call's handle and answers through it.
    IpcCall& call = held.emplace(IpcCall{clone_window_handle(window), manager->state(), payload.cmd,
                                         std::move(payload.arguments),
                                         manager->reply_handle(window.window_id(), payload.callback, payload.error)});
    call.reply.admit_answer(std::move(answer));

    if (remote && !remote->has_value()) {
        reject_call(std::move(call.reply), std::move(remote->error()));
        return {};
    }
    base::mark_call_stage(base::CallStage::checked);
    if (payload.module) {
        if (remote && !(*remote)->apiAccess) {
            reject_call_text(std::move(call.reply), kNotAllowedByScope);
            return {};
        }
        dispatch_module_call(*payload.module, std::move(call), manager->settings(), manager->package_info());
        return {};
    }
    // Plugins and the application's handler read the arguments as plain
    // JSON, so they never see the decoders' repeat marks.
    call.arguments = base::without_repeat_marks(call.arguments);
    if (payload.cmd.starts_with(kPluginPrefix)) {
        if (remote && !ipc_scope_has_name(plugin_name_of(payload.cmd), (*remote)->plugins)) {
            reject_call_text(std::move(call.reply), kNotAllowedByScope);
            return {};
        }
        route_plugin_call_locked(*manager, std::move(call));
        return {};
    }
    manager->invoke_handler()(std::move(call));
    return {};
}

}  // namespace

runtime::HeldIpcHandler make_held_ipc_handler(ApplicationHandle app) {
    return [app = std::move(app)](const runtime::CreatedWindow& window,
                                  platform::toolkit::PageMessageRead message) {
        if (message) {
            handle_ipc_message(app, window, std::move(*message));
            return;
        }
        // Not read: one its page's room could not hold is refused as the
        // door refuses, by the ids its ends show; one past the message
        // bound or one that could not be converted, by the same ids, with
        // its reason; one whose ids do not show is told on the page's
        // console. Each at a notice's fixed cost.
        const PageDoor door{*app.manager(), window.dispatcher.window_id()};
        const platform::toolkit::UnreadPageMessage& unread = message.error();
        std::optional<CallIds> ids;
        if (!unread.head.empty()) {
            ids = unread.tail.empty() ? scan_call_ids(unread.head) : scan_cut_call_ids(unread.head, unread.tail);
        }
        if (unread.lacking > 0) {
            refuse_at_door(door, ids, unread.lacking);
        } else {
            refuse_unread(door, ids, unread.reason);
        }
    };
}

runtime::IpcHandler make_ipc_handler(ApplicationHandle app) {
    return [app = std::move(app)](const runtime::CreatedWindow& window, std::string message) {
        handle_ipc_message(app, window, std::move(message));
    };
}

}  // namespace zavik::core
