/*
 * Builds the scripts that add, remove and call event listeners in pages, and sends emits to
 * windows within the client memory budget. The emit_payload functions make JSON text or an error,
 * make_emit_args joins it with the event name and source, and the public emits over several
 * windows differ only in the filter they pass to emit_filtered. That function first reserves room
 * for the chosen tracked windows, then reports the misses, then sends. A reservation travels with
 * its script and is released by the callback handed over with the delivery.
 */
#include "core/events/page_events.hpp"

#include <fmt/format.h>

#include "base/decode_error.hpp"
#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"
#include "config/limits.hpp"
#include "core/events/event.hpp"
#include "runtime/window_request.hpp"

namespace zavik::core {

// --- page listener tables -------------------------------------------------

bool has_page_listener(runtime::PageListenerTable& table, const std::optional<std::string>& window_label,
                       std::string_view event) {
    // Asks for one exact pair of label and event. A listener registered without a label sits under
    // its own key, so a caller that wants both kinds asks twice, as emit_from_window does.
    return table.contains(runtime::PageListenerKey{window_label, std::string(event)});
}

void add_page_listener(runtime::PageListenerTable& table, std::optional<std::string> window_label, std::string event,
                       runtime::PageListenerId id) {
    table.add(runtime::PageListenerKey{std::move(window_label), std::move(event)}, id);
}

// The id alone is enough; neither the window label nor the event is needed here.
void remove_page_listener(runtime::PageListenerTable& table, runtime::PageListenerId id) { table.remove(id); }

// --- page scripts ---------------------------------------------------------

std::string listen_script(std::string_view listeners_object_name, std::string_view event_expression,
                          runtime::PageListenerId id, const std::optional<std::string>& window_label,
                          std::string_view handler_expression) {
    // Without a label the script gets the bare literal null; with the label main it gets the
    // quoted string 'main'.
    std::string label = "null";
    if (window_label) {
        // Must come before the label is pasted between single quotes: nothing escapes it there,
        // and a quote inside it would end the literal.
        runtime::assert_window_label(*window_label);
        label = fmt::format("'{}'", *window_label);
    }
    // The event and handler go in as JavaScript expressions, so the caller supplies any quotes:
    // 'ready', not ready. The table is made with Object.create(null), so an event called toString
    // finds no inherited member and gets its own array. Later calls find the properties defined
    // and only push.
    return fmt::format(
        "\n"
        "    (function () {{\n"
        "      if (window['{0}'] === void 0) {{\n"
        "        Object.defineProperty(window, '{0}', {{ value: Object.create(null) }});\n"
        "      }}\n"
        "      if (window['{0}'][{1}] === void 0) {{\n"
        "        Object.defineProperty(window['{0}'], {1}, {{ value: [] }});\n"
        "      }}\n"
        "      const eventListeners = window['{0}'][{1}]\n"
        "      const listener = {{\n"
        "        id: {2},\n"
        "        windowLabel: {3},\n"
        "        handler: {4}\n"
        "      }};\n"
        "      eventListeners.push(listener);\n"
        "    }})()\n"
        "  ",
        listeners_object_name, event_expression, id, label, handler_expression);
}

std::string unlisten_script(std::string_view listeners_object_name, std::string_view event,
                            runtime::PageListenerId id) {
    // Unlike in listen_script, the event is a bare name, quoted here. The fallback to an empty
    // object covers a page where nothing has listened yet. The test for index > -1 matters because
    // splice(-1, 1) would remove the last listener.
    return fmt::format(
        "\n"
        "      (function () {{\n"
        "        const listeners = (window['{0}'] || {{}})['{1}']\n"
        "        if (listeners) {{\n"
        "          const index = window['{0}']['{1}'].findIndex(e => e.id === {2})\n"
        "          if (index > -1) {{\n"
        "            window['{0}']['{1}'].splice(index, 1)\n"
        "          }}\n"
        "        }}\n"
        "      }})()\n"
        "    ",
        listeners_object_name, event, id);
}

// --- payloads -------------------------------------------------------------

namespace {

// Uses the same sorting as failures of parsing, so the result is CoreError::Json unless the text
// names an unknown variant.
CoreError json_write_error(std::string text) { return core_error_from_json_error(base::DecodeError{std::move(text)}); }

// Valid text survives the lossy conversion unchanged, even when it contains the replacement
// character itself; a replaced byte makes the two differ.
bool is_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

}  // namespace

// This is finished script text, the literal null. By contrast, emit_payload_text("null") encodes a
// JSON string with quotes.
EmitPayload emit_payload_none() { return std::string("null"); }

EmitPayload emit_payload_text(std::string_view text) { return base::to_script_json(base::Json(std::string(text))); }

EmitPayload emit_payload_json(const std::optional<base::Json>& value) {
    if (!value) {
        return std::string("null");
    }
    return base::to_script_json(*value);
}

EmitPayload emit_payload_physical_size(runtime::PhysicalSize size) {
    std::string out;
    runtime::write_physical_size_fields(out, size);
    return out;
}

EmitPayload emit_payload_physical_position(runtime::PhysicalPosition position) {
    std::string out;
    runtime::write_physical_position_fields(out, position);
    return out;
}

EmitPayload emit_payload_scale_change(double scale_factor, runtime::PhysicalSize size) {
    base::Json value = base::Json::object();
    value["scaleFactor"] = scale_factor;
    value["size"] = runtime::serialize_physical_size(size);
    return base::to_script_json(value);
}

// One path that is not UTF-8 refuses the whole list, so a page never gets a shortened one. No
// paths at all give an empty array, not null.
EmitPayload emit_payload_paths(std::span<const std::filesystem::path> paths) {
    base::Json list = base::Json::array();
    for (const auto& path : paths) {
        const std::string& text = path.native();
        if (!is_utf8(text)) {
            return std::unexpected(json_write_error("path contains invalid UTF-8 characters"));
        }
        list.push_back(text);
    }
    return base::to_script_json(list);
}

// A missing label makes the whole payload null rather than an object with a null label.
EmitPayload emit_payload_window_created(const std::optional<std::string>& label) {
    if (!label) {
        return std::string("null");
    }
    return base::to_script_json(base::Json{{"label", *label}});
}

// A payload error made earlier comes out here, so callers can pass an EmitPayload along without
// checking it. The three fields of the result are JSON text that is pasted into the script
// unchanged: the event ready is stored with its quotes, 7 bytes in all.
std::expected<EmitArgs, CoreError> make_emit_args(std::string_view event, const std::optional<std::string>& source,
                                                  EmitPayload payload) {
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    EmitArgs args;
    args.event = base::to_script_json(base::Json(std::string(event)));
    args.windowLabel = source ? base::to_script_json(base::Json(*source)) : std::string("null");
    args.payload = std::move(*payload);
    return args;
}

// --- emits ----------------------------------------------------------------

constexpr std::string_view kEmitOpen = "(function () { const fn = window['";
// The test of fn makes the script do nothing in a page that has no emit function. With the name f,
// the event "ready", no source and the payload 1, the parts join to (function () { const fn =
// window['f']; fn && fn({event: "ready", windowLabel: null, payload: 1}) })().
constexpr std::string_view kEmitEvent = "']; fn && fn({event: ";
constexpr std::string_view kEmitLabel = ", windowLabel: ";
constexpr std::string_view kEmitPayload = ", payload: ";
constexpr std::string_view kEmitClose = "}) })()";

std::string emit_script_text(std::string_view emit_function_name, const EmitArgs& args) {
    std::string script;
    script.reserve(emit_script_size(emit_function_name, args));
    // These nine parts and the sum in emit_script_size must stay in step, since room is reserved
    // from the size before the text exists.
    for (std::string_view part : {kEmitOpen, emit_function_name, kEmitEvent, std::string_view(args.event), kEmitLabel,
                                  std::string_view(args.windowLabel), kEmitPayload, std::string_view(args.payload),
                                  kEmitClose}) {
        script += part;
    }
    return script;
}

// Exact, not an estimate. The fixed parts take 34 + 21 + 15 + 11 + 7 = 88 bytes; the name f, the
// event "ready", null and the payload 1 add 1 + 7 + 4 + 1, which gives 101.
std::size_t emit_script_size(std::string_view emit_function_name, const EmitArgs& args) {
    return kEmitOpen.size() + emit_function_name.size() + kEmitEvent.size() + args.event.size() + kEmitLabel.size() +
           args.windowLabel.size() + kEmitPayload.size() + args.payload.size() + kEmitClose.size();
}

std::uint64_t emit_delivery_cost(std::size_t script_bytes) {
    // Widened before the multiplication, so that the product does not wrap where size_t has 32
    // bits.
    return static_cast<std::uint64_t>(script_bytes) * config::limits::kEmitDeliveryCost;
}

// Matches the shape that no_room_error builds. If one changes its alternative or kind, the other
// must follow.
bool is_room_refusal(const CoreError& error) {
    const auto* io = error.get_if<CoreError::Io>();
    return io != nullptr && io->error.kind() == base::IoErrorKind::OutOfMemory;
}

namespace {

CoreError no_room_error(const base::MemoryBudget& budget, std::uint64_t bytes) {
    return CoreError(CoreError::Io{base::IoError(base::IoErrorKind::OutOfMemory, budget.exceeded_message(bytes))});
}

// Room for one tracked target's script at its delivery cost, in its share:
// admitted as every holder's bytes are, so that a stopped page is sent no
// more than its share holds, small events included.
std::expected<base::Reservation, CoreError> emit_room(const PageWindow& window, std::size_t script_bytes) {
    base::MemoryBudget& budget = base::client_budget();
    const std::uint64_t cost = emit_delivery_cost(script_bytes);
    if (auto held = base::admit_new(cost, base::Account{&budget, window.share})) return std::move(*held);
    return std::unexpected(no_room_error(budget, cost));
}

// Pass a reservation only for a window that has deliver_tracked: its presence alone selects that
// path. Without one the script goes through deliver, and nothing is charged.
std::expected<void, CoreError> send_emit(const PageWindow& window, std::string script,
                                         std::optional<base::Reservation> held) {
    std::expected<void, runtime::RuntimeError> delivered;
    if (held) {
        // The callback takes over the reservation, so the room stays taken after this function
        // returns, until the callback runs and releases it.
        platform::toolkit::EvaluationDone done([held = std::move(*held)]() mutable { held.release(); });
        delivered = window.deliver_tracked(std::move(script), std::move(done));
    } else {
        delivered = window.deliver(std::move(script));
    }
    if (!delivered) {
        return std::unexpected(CoreError(CoreError::Runtime{std::move(delivered.error())}));
    }
    return {};
}

}  // namespace

std::expected<void, CoreError> emit_script(const PageWindow& window, std::string_view emit_function_name,
                                           const EmitArgs& args) {
    std::optional<base::Reservation> held;
    if (window.deliver_tracked) {
        // Room for the script before it is built, kept until the page has
        // run it.
        auto room = emit_room(window, emit_script_size(emit_function_name, args));
        // A refusal returns before the script is built, so no memory is spent on text that cannot
        // be sent.
        if (!room) return std::unexpected(std::move(room.error()));
        held = std::move(*room);
    }
    return send_emit(window, emit_script_text(emit_function_name, args), std::move(held));
}

namespace {

template <class Filter>
std::expected<void, CoreError> emit_filtered(const EmitTargets& targets, std::string_view event,
                                             const std::optional<std::string>& source, EmitPayload payload,
                                             Filter&& wants) {
    // The arguments are encoded once for all targets, and a bad payload ends the emit before any
    // window is looked at.
    auto args = make_emit_args(event, source, std::move(payload));
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    check_event_name(event);
    // Every target's room first. A page with none misses the event and is
    // told how many it missed: one stopped page does not refuse an emit to
    // the others. The emitter hears of the budget only from a target
    // without room that cannot be told.
    const std::size_t size = emit_script_size(targets.emit_function_name, *args);
    // Holds pointers into targets.windows, so that list must not change until the sending loop
    // ends, not even from the missed or on_room callbacks.
    std::vector<std::pair<const PageWindow*, std::optional<base::Reservation>>> planned;
    std::vector<const PageWindow*> missing;
    for (const auto& window : targets.windows) {
        if (!wants(window)) {
            continue;
        }
        std::optional<base::Reservation> held;
        if (window.deliver_tracked) {
            auto room = emit_room(window, size);
            if (!room) {
                // Returning here destroys the plan before anything was sent. No page has been told
                // of a miss either, because those calls wait until the loop is done.
                if (!window.missed) return std::unexpected(std::move(room.error()));
                missing.push_back(&window);
                continue;
            }
            held = std::move(*room);
        }
        planned.emplace_back(&window, std::move(held));
    }
    // Take A tracked with room, B tracked without room but with missed, and C untracked: A and C
    // are planned, B is told here, and the emit still succeeds if both sends do.
    for (const PageWindow* window : missing) window->missed();
    // Runs once the room is settled and before the first send, even when no window was chosen.
    if (targets.on_room) targets.on_room();
    for (auto& [window, held] : planned) {
        // The text is built anew for each target, just before its send, because send_emit consumes
        // it.
        if (auto sent = send_emit(*window, emit_script_text(targets.emit_function_name, *args), std::move(held));
            !sent) {
            // The first failed send ends the emit: targets before it have been handed their
            // script, those after it are not tried.
            return sent;
        }
    }
    return {};
}

}  // namespace

std::expected<void, CoreError> emit_from_window(const EmitTargets& targets, std::string_view source_label,
                                                std::string_view event, EmitPayload payload) {
    std::optional<std::string> source{std::string(source_label)};
    // Chooses windows that listen to the event either without a label or for this source's label.
    // A window without a listener table is skipped; the source window itself is not excluded.
    return emit_filtered(targets, event, source, std::move(payload), [&](const PageWindow& w) {
        return w.listeners &&
               (has_page_listener(*w.listeners, std::nullopt, event) || has_page_listener(*w.listeners, source, event));
    });
}

std::expected<void, CoreError> emit_to_others(const EmitTargets& targets, std::string_view label,
                                              std::string_view event, const std::optional<std::string>& source,
                                              EmitPayload payload) {
    // The label only decides who is left out; source is merely what the script reports as
    // windowLabel, and the two may differ. Listener tables are not consulted.
    return emit_filtered(targets, event, source, std::move(payload),
                         [&](const PageWindow& w) { return w.label != label; });
}

std::expected<void, CoreError> emit_to_window(const EmitTargets& targets, std::string_view label,
                                              std::string_view event, const std::optional<std::string>& source,
                                              EmitPayload payload) {
    // If no window has this label, nothing is sent and the result is still success.
    return emit_filtered(targets, event, source, std::move(payload),
                         [&](const PageWindow& w) { return w.label == label; });
}

std::expected<void, CoreError> emit_to_all(const EmitTargets& targets, std::string_view event,
                                           const std::optional<std::string>& source, EmitPayload payload) {
    return emit_filtered(targets, event, source, std::move(payload), [](const PageWindow&) { return true; });
}

}  // namespace zavik::core
