#include "core/bridge/ipc_entry.hpp"

#include <iostream>
#include <new>
#include <optional>

#include "base/decode.hpp"
#include "base/fatal.hpp"
#include "base/memory_budget.hpp"
#include "base/stage_probe.hpp"
#include "core/application/plugin_routing.hpp"
#include "core/bridge/dispatch.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/invoke_key.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/ipc_scope.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/loop_message.hpp"

namespace zavik::core {

namespace {

void console_error_text_in_page(const WindowHandle& window, std::string_view text) {
    using runtime::LoopMessage;
    using runtime::PageMessage;
    std::string script = "console.error(" + base::to_script_json(base::Json(text)) + ")";
    // A page that went away needs no report.
    (void)runtime::deliver_loop_message(
        window.dispatcher().context(),
        LoopMessage{LoopMessage::ForPage{window.window_id(), PageMessage{PageMessage::RunScript{std::move(script)}}}});
}

void console_error_in_page(const WindowHandle& window, const CoreError& error) {
    console_error_text_in_page(window, error.message());
}

// What the page's console gets when a call could not even be read; its ids
// are not known yet, so no callback can be answered.
constexpr std::string_view kReadOutOfMemoryText = "out of memory while reading the call";
constexpr std::string_view kReadFailedText = "the call could not be read";

void report_unread_call(const WindowHandle& window, std::string_view text) {
    try {
        console_error_text_in_page(window, text);
    } catch (...) {
        // Nothing more can be told to a page that cannot be written to.
    }
}

}  // namespace

bool is_local_page(const base::Url& page_url, const base::Url& app_url) { return app_url.can_make_relative(page_url); }

void handle_ipc_message(const ApplicationHandle& app, const runtime::CreatedWindow& window, std::string message) {
    base::mark_call_stage(base::CallStage::received);
    // Nothing may leave this function: it is called from the toolkit's
    // message signal, and an exception there ends the process.
    std::optional<WindowHandle> made;
    try {
        made.emplace(window, clone_application_handle(app));
    } catch (...) {
        return;  // no handle to tell the page through
    }
    const WindowHandle& handle = *made;
    // The message is counted in its page's share before it is read, and
    // stays counted while it and its tree are held here: one that finds no
    // room is not read at all, as an envelope that cannot be read.
    base::Reservation envelope;
    try {
        base::MemoryBudget& budget = base::client_budget();
        const std::uint64_t bytes = message.capacity();
        base::Share share = page_share(handle.window_id());
        if (budget.is_small(bytes)) {
            envelope = budget.reserve_small(bytes, std::move(share));
        } else if (auto room = budget.try_reserve(bytes, std::move(share))) {
            envelope = std::move(*room);
        } else {
            message = std::string();
            report_unread_call(handle, budget.exceeded_message(bytes));
            return;
        }
    } catch (...) {
        message = std::string();
        report_unread_call(handle, kReadOutOfMemoryText);
        return;
    }
    std::optional<base::Decoded<InvokePayload>> payload;
    try {
        payload.emplace(decode_invoke_payload(message));
        message = std::string();
        if (!*payload) {
            console_error_in_page(handle, core_error_from_json_error(std::move(payload->error())));
            return;
        }
    } catch (const std::bad_alloc&) {
        payload.reset();
        message = std::string();
        report_unread_call(handle, kReadOutOfMemoryText);
        return;
    } catch (...) {
        payload.reset();
        report_unread_call(handle, kReadFailedText);
        return;
    }
    try {
        (void)window_on_message(handle, std::move(**payload));
    } catch (...) {
        // Only the key check can end here, before the call counts as one:
        // like a call with a wrong key, it is not answered.
    }
}

std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload) {
    return window_on_message(window, std::move(payload), std::cerr);
}

namespace {

std::expected<void, CoreError> route_checked_call(const WindowHandle& window, InvokePayload payload,
                                                  std::optional<IpcCall>& held);

}  // namespace

std::expected<void, CoreError> window_on_message(const WindowHandle& window, InvokePayload payload,
                                                 std::ostream& diagnostics) {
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
        return route_checked_call(window, std::move(payload), held);
    } catch (const std::bad_alloc&) {
        failure = kAnswerOutOfMemoryText;
    } catch (...) {
        failure = kAnswerFailedText;
    }
    try {
        if (!held) {
            reject_call_text(manager->reply_handle(window.window_id(), callback, error), failure);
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
                                                  std::optional<IpcCall>& held) {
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

runtime::IpcHandler make_ipc_handler(ApplicationHandle app) {
    return [app = std::move(app)](const runtime::CreatedWindow& window, std::string message) {
        handle_ipc_message(app, window, std::move(message));
    };
}

}  // namespace zavik::core
