/*
 * Registers, removes and queries system-wide shortcuts. The calling side parses the text, sends a
 * request to the loop thread and waits; handle_shortcut_request answers it there, and
 * run_shortcut_handlers runs when a hotkey fires. The registry keeps two maps, each under its own
 * mutex: registrations by the exact text, and handlers by accelerator id. Where both locks are
 * held, registrations_mutex is taken first.
 */
#include "runtime/global_shortcut.hpp"

#include "runtime/dispatch.hpp"

namespace zavik::runtime {

namespace {

RuntimeError shortcut_error(std::string text) {
    return RuntimeError(RuntimeError::GlobalShortcut{base::BoxedError(std::move(text))});
}

std::expected<toolkit::Accelerator, RuntimeError> parse(std::string_view text) {
    auto parsed = toolkit::parse_accelerator(text);
    if (!parsed) {
        return std::unexpected(
            RuntimeError(RuntimeError::GlobalShortcut{base::BoxedError::from(AcceleratorTextError(parsed.error()))}));
    }
    return *parsed;
}

// Delivers the request that make() builds around a fresh reply sender and
// waits for its answer.
template <class T, class Make>
std::expected<T, RuntimeError> ask(const LoopContext& context, Make make) {
    return deliver_and_wait<T>(context, [&](ReplySender<T> sender) {
        return LoopMessage(ShortcutRequest{make(std::move(sender))});
    });
}

// The outer error means that the request got no answer, the inner one that the hotkey manager
// refused; callers see a single error for both.
template <class T>
std::expected<T, RuntimeError> flatten(std::expected<std::expected<T, RuntimeError>, RuntimeError> answer) {
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
}

}  // namespace

std::expected<void, RuntimeError> register_shortcut(const LoopContext& context, std::string_view text,
                                                    ShortcutHandler handler) {
    auto accelerator = parse(text);
    if (!accelerator) {
        return std::unexpected(std::move(accelerator.error()));
    }
    // Hotkey events carry only an id, so the handler is stored under this and not under the text.
    auto id = accelerator->id();
    using Answer = std::expected<toolkit::RegisteredHotkey, RuntimeError>;
    auto hotkey = flatten(ask<Answer>(context, [&](ReplySender<Answer> reply) {
        return ShortcutRequest::Register{*accelerator, std::move(reply)};
    }));
    if (!hotkey) {
        return std::unexpected(std::move(hotkey.error()));
    }
    {
        // Nothing is stored until the manager has accepted the keys. This lock is released before
        // the next is taken: unregister_shortcut nests the two the other way round, so holding
        // both here could deadlock.
        std::lock_guard lock(context.shortcuts->handlers_mutex);
        context.shortcuts->handlers.insert_or_assign(id, std::move(handler));
    }
    {
        std::lock_guard lock(context.shortcuts->registrations_mutex);
        context.shortcuts->registrations.insert_or_assign(std::string(text), ShortcutRegistration{id, *hotkey});
    }
    return {};
}

std::expected<void, RuntimeError> unregister_shortcut(const LoopContext& context, std::string_view text) {
    auto& registry = *context.shortcuts;
    // Held across the loop's answer, so that no registration of the same text
    // slips in between.
    std::lock_guard lock(registry.registrations_mutex);
    auto entry = registry.registrations.find(text);
    if (entry == registry.registrations.end()) {
        return {};
    }
    // Copied because the erase below invalidates the entry, while the hotkey and the id are still
    // needed.
    const ShortcutRegistration registration = entry->second;
    registry.registrations.erase(entry);
    using Answer = std::expected<void, RuntimeError>;
    auto done = flatten(ask<Answer>(context, [&](ReplySender<Answer> reply) {
        return ShortcutRequest::Unregister{registration.hotkey, std::move(reply)};
    }));
    if (!done) {
        // The text is forgotten; the handler stays under its id, so a press
        // of keys the system may still hold keeps reaching the page.
        return std::unexpected(std::move(done.error()));
    }
    // Taken while registrations_mutex is still held; this sets the lock order for the whole
    // registry.
    std::lock_guard handlers(registry.handlers_mutex);
    registry.handlers.erase(registration.id);
    return {};
}

std::expected<void, RuntimeError> unregister_all_shortcuts(const LoopContext& context) {
    using Answer = std::expected<void, RuntimeError>;
    // The maps are cleared only after success, so a failure leaves both texts and handlers in
    // place, unlike in unregister_shortcut.
    auto done = flatten(ask<Answer>(
        context, [](ReplySender<Answer> reply) { return ShortcutRequest::UnregisterAll{std::move(reply)}; }));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    {
        std::lock_guard lock(context.shortcuts->handlers_mutex);
        context.shortcuts->handlers.clear();
    }
    std::lock_guard lock(context.shortcuts->registrations_mutex);
    context.shortcuts->registrations.clear();
    return {};
}

std::expected<bool, RuntimeError> is_shortcut_registered(const LoopContext& context, std::string_view text) {
    auto accelerator = parse(text);
    if (!accelerator) {
        return std::unexpected(std::move(accelerator.error()));
    }
    // Needs no flatten: the answer is a plain bool, so apart from parsing only the delivery can
    // fail.
    return ask<bool>(context, [&](ReplySender<bool> reply) {
        return ShortcutRequest::IsRegistered{*accelerator, std::move(reply)};
    });
}

// Must not take the registry's locks, since unregister_shortcut waits for this answer with
// registrations_mutex held. Each branch sends exactly one reply, which is what the waiting caller
// needs to go on.
void handle_shortcut_request(ShortcutRequest request, toolkit::HotkeyManager& manager, std::mutex& manager_mutex) {
    std::lock_guard lock(manager_mutex);
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ShortcutRequest::IsRegistered>) {
                r.reply.send(manager.is_registered(r.accelerator));
            } else if constexpr (std::is_same_v<R, ShortcutRequest::Register>) {
                auto hotkey = manager.register_hotkey(r.accelerator);
                if (hotkey) {
                    r.reply.send(*hotkey);
                } else {
                    r.reply.send(std::unexpected(shortcut_error(std::move(hotkey.error()))));
                }
            } else {
                // Unregister and UnregisterAll both end in success or an error text, so they share
                // the reply code below.
                std::expected<void, std::string> done;
                if constexpr (std::is_same_v<R, ShortcutRequest::Unregister>) {
                    done = manager.unregister_hotkey(r.hotkey);
                } else {
                    done = manager.unregister_all();
                }
                if (done) {
                    r.reply.send({});
                } else {
                    r.reply.send(std::unexpected(shortcut_error(std::move(done.error()))));
                }
            }
        },
        request.value);
}

// An id without a handler does nothing. The lock is held during the call, so a handler must not
// take handlers_mutex itself, as register_shortcut does on the same thread.
void run_shortcut_handlers(ShortcutRegistry& registry, std::uint16_t id) {
    std::lock_guard lock(registry.handlers_mutex);
    for (auto& [handler_id, handler] : registry.handlers) {
        if (handler_id == id) {
            handler();
        }
    }
}

}  // namespace zavik::runtime
