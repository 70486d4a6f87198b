/*
 * Runs the page's event commands. Listening and unlistening first hand a script to the calling
 * window and update the native listener record only once that delivery has succeeded, so a refused
 * script leaves the record as it was. Emitting goes to one window or to all of them, depending on
 * whether the command names a label. Listening answers with the new listener's id, the other two
 * with null.
 */
#include "core/endpoints/event.hpp"

#include <fmt/format.h>

#include "base/random.hpp"

namespace zavik::core::endpoints::event {
namespace {

using Result = std::expected<base::Json, ChainedError>;

ChainedError delivery_failure(runtime::RuntimeError error) {
    return core_error_to_chained_error(CoreError(CoreError::Runtime{std::move(error)}));
}

Result run_listen(const Listen& cmd, const EventContext& ctx) {
    // Drawn before the script is built, because the same id goes into the script, the native
    // record and the answer.
    auto id = static_cast<runtime::PageListenerId>(base::random_u64());
    // The handler is passed as an expression the page evaluates: a handler of 42 becomes
    // `window['_42']`.
    std::string script = listen_script(ctx.listeners->listeners_object_name(), fmt::format("'{}'", cmd.event), id,
                                       cmd.windowLabel, fmt::format("window['_{}']", cmd.handler));
    if (auto sent = ctx.caller.deliver(std::move(script)); !sent) {
        return std::unexpected(delivery_failure(std::move(sent.error())));
    }
    add_page_listener(*ctx.caller.listeners, cmd.windowLabel, cmd.event, id);
    return base::Json(id);
}

Result run_unlisten(const Unlisten& cmd, const EventContext& ctx) {
    std::string script = unlisten_script(ctx.listeners->listeners_object_name(), cmd.event, cmd.eventId);
    if (auto sent = ctx.caller.deliver(std::move(script)); !sent) {
        return std::unexpected(delivery_failure(std::move(sent.error())));
    }
    remove_page_listener(*ctx.caller.listeners, cmd.eventId);
    return base::Json(nullptr);
}

Result run_emit(const Emit& cmd, const EventContext& ctx) {
    std::optional<std::string> payload_text;
    // A missing payload and a JSON null both leave `payload_text` empty, so the core's listeners
    // cannot tell them apart.
    if (cmd.payload && !cmd.payload->is_null()) {
        payload_text = base::to_script_json(*cmd.payload);
    }
    // Calling an empty `std::function` would throw, so without a snapshot function the emit works
    // on an empty list of windows.
    std::vector<PageWindow> windows = ctx.windows_snapshot ? ctx.windows_snapshot() : std::vector<PageWindow>{};
    // The core's listeners hear it once every page it goes to has room for
    // it: an emit refused for room changes nothing.
    EmitTargets targets{ctx.listeners->emit_function_name(), windows, [&] {
                            trigger_from_window(*ctx.listeners, ctx.caller.label, cmd.event, payload_text);
                        }};
    std::optional<std::string> source = ctx.caller.label;
    auto emitted = cmd.windowLabel
                       ? emit_to_window(targets, *cmd.windowLabel, cmd.event, source, emit_payload_json(cmd.payload))
                       : emit_to_all(targets, cmd.event, source, emit_payload_json(cmd.payload));
    if (!emitted) {
        return std::unexpected(core_error_to_chained_error(std::move(emitted.error())));
    }
    return base::Json(nullptr);
}

}  // namespace

std::expected<base::Json, ChainedError> event_cmd_run(const Cmd& command, const EventContext& context) {
    if (const auto* listen = std::get_if<Listen>(&command)) {
        return run_listen(*listen, context);
    }
    if (const auto* unlisten = std::get_if<Unlisten>(&command)) {
        return run_unlisten(*unlisten, context);
    }
    // What is left must be an Emit: a further alternative in `Cmd` without its own branch above
    // would make `std::get` throw.
    return run_emit(std::get<Emit>(command), context);
}

}  // namespace zavik::core::endpoints::event
