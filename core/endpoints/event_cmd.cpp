/*
 * Turns the JSON of an event command into the Cmd variant. The "cmd" tag is resolved first to an
 * index, the index picks a field layout, and a small lambda then decodes one field at a time into
 * the matching struct. Event names and window labels pass the same name rule on the way, so a Cmd
 * decoded here holds no name that breaks it.
 */
#include "core/endpoints/event_cmd.hpp"

#include "base/name_rule.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::event {
namespace {

using base::Field;
using base::Presence;
using base::RecordLayout;

// Order matters: a name's position is the index that decode_event_cmd switches on, so "unlisten"
// at 1 selects the Unlisten case.
constexpr std::string_view kNames[] = {"listen", "unlisten", "emit"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

// A field's position is the `i` its lambda tests: in Listen, "handler" is 2 and is reached as the
// fall-through after 0 and 1. Reordering a row means changing its lambda too.
constexpr Field kListenFields[] = {{"event"}, {"windowLabel", Presence::optional}, {"handler"}};
constexpr Field kUnlistenFields[] = {{"event"}, {"eventId"}};
constexpr Field kEmitFields[] = {{"event"}, {"windowLabel", Presence::optional}, {"payload", Presence::optional}};

// A value that fails to decode as a string keeps that error; the name rule is tried only on a
// decoded string.
Decoded<std::string> decode_event_name(const Json& value) {
    auto name = base::decode_string(value);
    if (name && !name_follows_rule(*name)) {
        return base::fail(base::custom_error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    return name;
}

Decoded<std::string> decode_window_label(const Json& value) {
    auto label = base::decode_string(value);
    if (label && !name_follows_rule(*label)) {
        return base::fail(base::custom_error("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    return label;
}

}  // namespace

bool name_follows_rule(std::string_view name) { return base::is_valid_name(name); }

Decoded<Cmd> decode_event_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::Listen", kListenFields};
            return decode_command_fields<Cmd, Listen>(t, layout, [](Listen& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.event, decode_event_name(v));
                if (i == 1) return assign(r.windowLabel, decode_window_label(v));
                return assign(r.handler, decode_callback_fn(v));
            });
        }
        case 1: {
            RecordLayout layout{"struct variant Cmd::Unlisten", kUnlistenFields};
            return decode_command_fields<Cmd, Unlisten>(t, layout, [](Unlisten& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.event, decode_event_name(v));
                return assign(r.eventId, base::decode_u32(v));
            });
        }
        // Stands for index 2, "emit". A fourth name in kNames would also land here and be read as
        // an Emit until it gets its own case.
        default: {
            RecordLayout layout{"struct variant Cmd::Emit", kEmitFields};
            return decode_command_fields<Cmd, Emit>(t, layout, [](Emit& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.event, decode_event_name(v));
                if (i == 1) return assign(r.windowLabel, decode_window_label(v));
                // The payload is free-form JSON, so unlike the other fields it has no check that
                // could reject it.
                r.payload = base::without_repeat_marks(v);
                return base::ok();
            });
        }
    }
}

Decoded<Cmd> decode_event_cmd(const Json& value) { return decode_event_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_event_cmd_buffered(const Json& value) { return decode_event_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::event
