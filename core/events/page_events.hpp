#pragma once
// The page side of events: the page listener tables that tell the core which
// windows listen to what, the scripts that add and remove page listeners,
// and the emits that deliver an event to the pages of chosen windows.
#include "platform/toolkit/evaluation_done.hpp"
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/memory_budget.hpp"
#include "core/errors/core_error.hpp"
#include "runtime/page_listener_table.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/size_position.hpp"

namespace zavik::core {

// --- page listener tables -------------------------------------------------

bool has_page_listener(runtime::PageListenerTable& table, const std::optional<std::string>& window_label,
                       std::string_view event);
void add_page_listener(runtime::PageListenerTable& table, std::optional<std::string> window_label, std::string event,
                       runtime::PageListenerId id);
// Removes the id from the first key, in table order, whose set holds it; a
// key left empty goes with it. Goes straight to the id's keys: the cost does
// not grow with the table.
void remove_page_listener(runtime::PageListenerTable& table, runtime::PageListenerId id);

// --- page scripts ---------------------------------------------------------

// event_expression and handler_expression are script code; a window label is
// written between single quotes, so it must follow the name rule (fatal
// otherwise).
std::string listen_script(std::string_view listeners_object_name, std::string_view event_expression,
                          runtime::PageListenerId id, const std::optional<std::string>& window_label,
                          std::string_view handler_expression);
std::string unlisten_script(std::string_view listeners_object_name, std::string_view event,
                            runtime::PageListenerId id);

// --- emits ----------------------------------------------------------------

// An event ready for delivery; every field is JSON text.
struct EmitArgs {
    std::string event;
    std::string windowLabel;
    std::string payload;
};

// The JSON text of an event payload, or the failure to write it.
using EmitPayload = std::expected<std::string, CoreError>;

EmitPayload emit_payload_none();
EmitPayload emit_payload_text(std::string_view text);
EmitPayload emit_payload_json(const std::optional<base::Json>& value);
EmitPayload emit_payload_physical_size(runtime::PhysicalSize size);
EmitPayload emit_payload_physical_position(runtime::PhysicalPosition position);
EmitPayload emit_payload_scale_change(double scale_factor, runtime::PhysicalSize size);
// Fails with "path contains invalid UTF-8 characters" for a path that is not
// valid Unicode.
EmitPayload emit_payload_paths(std::span<const std::filesystem::path> paths);
// {"label": ...} or null.
EmitPayload emit_payload_window_created(const std::optional<std::string>& label);

std::expected<EmitArgs, CoreError> make_emit_args(std::string_view event, const std::optional<std::string>& source,
                                                  EmitPayload payload);

// One window as an emit sees it: its label, its page listener table, and the
// way to run a script in its page (a RunScript page message).
struct PageWindow {
    std::string label;
    runtime::SharedPageListenerTable listeners;
    std::function<std::expected<void, runtime::RuntimeError>(std::string script)> deliver;
    // The same, with the completion of the script's run in the page; when
    // set, emits go this way and hold their room in the client's memory
    // budget until the page has run the script.
    std::function<std::expected<void, runtime::RuntimeError>(std::string script, platform::toolkit::EvaluationDone done)>
        deliver_tracked;
    // The page's share of the client's budget (null: the budget alone),
    // where its emit scripts are held until it has run them.
    base::Share share;
    // An emit to many had no room in this page: it misses the event, and
    // is told, when it runs, how many it missed.
    std::function<void()> missed;
};

// What every emit needs besides the event: the name of the pages' emit
// function and a copy of the window table, taken before any delivery so that
// no lock is held while scripts are sent.
struct EmitTargets {
    std::string_view emit_function_name;
    std::span<const PageWindow> windows;
    // Called once every target's room is held, before any script is sent:
    // what must happen only when the emit goes (the core's listeners).
    std::function<void()> on_room = {};
};

// Whether an emit failed for want of room in the budget (or a page's share).
bool is_room_refusal(const CoreError& error);

// What one target's delivery of a script of `script_bytes` costs the client,
// the web process's copies included (config::limits::kEmitDeliveryCost).
std::uint64_t emit_delivery_cost(std::size_t script_bytes);

// "(function () { const fn = window['{F}']; fn && fn({event: {E}, windowLabel: {W}, payload: {P}}) })()".
std::string emit_script_text(std::string_view emit_function_name, const EmitArgs& args);
// The size of that script, known before it is built.
std::size_t emit_script_size(std::string_view emit_function_name, const EmitArgs& args);
// Builds the delivery script and sends it to the window; a failed delivery is
// CoreError Runtime. A tracked window's script holds its delivery cost in the
// window's share until the page has run it; one that finds no room fails with
// the budget's text (CoreError Io) and nothing is sent, small ones too.
std::expected<void, CoreError> emit_script(const PageWindow& window, std::string_view emit_function_name,
                                           const EmitArgs& args);

// The emits below reach all their targets or none: room for every target is
// reserved before the first script is sent, and an emit that finds none for
// one of them sends nothing (and calls no on_room).
//
// Every window whose page listens for the event globally or for the source's
// label; the source is the raising window.
std::expected<void, CoreError> emit_from_window(const EmitTargets& targets, std::string_view source_label,
                                                std::string_view event, EmitPayload payload);
// Every window whose label differs from `label`.
std::expected<void, CoreError> emit_to_others(const EmitTargets& targets, std::string_view label,
                                              std::string_view event, const std::optional<std::string>& source,
                                              EmitPayload payload);
// The windows whose label equals `label`; none is no failure.
std::expected<void, CoreError> emit_to_window(const EmitTargets& targets, std::string_view label,
                                              std::string_view event, const std::optional<std::string>& source,
                                              EmitPayload payload);
std::expected<void, CoreError> emit_to_all(const EmitTargets& targets, std::string_view event,
                                           const std::optional<std::string>& source, EmitPayload payload);

}  // namespace zavik::core
