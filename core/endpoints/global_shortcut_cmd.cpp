/*
 * Decodes a page's JSON into one global-shortcut command. The "cmd" tag gives an index into the
 * name table, the index picks a record and its field layout, and a callback fills the record field
 * by field. Shortcut texts are taken as plain strings: whether one is a usable accelerator is not
 * judged here but left to registration.
 */
#include "core/endpoints/global_shortcut_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::global_shortcut {
namespace {

using base::Field;
using base::RecordLayout;

// In the order of the switch below and of the alternatives of Cmd: "unregister" at 2 reaches case
// 2.
constexpr std::string_view kNames[] = {"register", "registerAll", "unregister", "unregisterAll", "isRegistered"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};

// "shortcut" or "shortcuts" is index 0 and "handler" index 1; the callbacks rely on that order.
constexpr Field kRegisterFields[] = {{"shortcut"}, {"handler"}};
constexpr Field kRegisterAllFields[] = {{"shortcuts"}, {"handler"}};
constexpr Field kShortcutFields[] = {{"shortcut"}};

// Serves the commands whose only field is "shortcut". With a single field the callback has no need
// to look at its index.
template <class Record>
Decoded<Cmd> shortcut_only(const base::Tagged& t, std::string_view expecting) {
    RecordLayout layout{expecting, kShortcutFields};
    return decode_command_fields<Cmd, Record>(t, layout, [](Record& r, std::size_t, const Json& v, DecodeContext) {
        return assign(r.shortcut, base::decode_string(v));
    });
}

}  // namespace

Decoded<Cmd> decode_global_shortcut_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    // A tag that can't be read ends the decoding with its own error, before any field is touched.
    if (!tagged) return base::fail(std::move(tagged.error()));
    const auto& t = *tagged;
    switch (t.index) {
        case 0: {
            RecordLayout layout{"struct variant Cmd::Register", kRegisterFields};
            return decode_command_fields<Cmd, Register>(t, layout, [](Register& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                if (i == 0) return assign(r.shortcut, base::decode_string(v));
                return assign(r.handler, decode_callback_fn(v));
            });
        }
        case 1: {
            RecordLayout layout{"struct variant Cmd::RegisterAll", kRegisterAllFields};
            return decode_command_fields<Cmd, RegisterAll>(t, layout, [](RegisterAll& r, std::size_t i, const Json& v, DecodeContext) -> Status {
                // The singular and plural keys are separate fields: a list goes with "registerAll"
                // and a single string with "register".
                if (i == 0) return assign(r.shortcuts, base::decode_string_list(v));
                return assign(r.handler, decode_callback_fn(v));
            });
        }
        case 2: return shortcut_only<Unregister>(t, "struct variant Cmd::Unregister");
        case 3: {
            // There is no record to fill, yet the rest of the command is still checked, and a
            // failure there is reported before the empty record is returned.
            if (auto r = decode_unit_command(t); !r) return base::fail(std::move(r.error()));
            return UnregisterAll{};
        }
        // Index 4, "isRegistered"; any name appended without a case would end up here as well.
        default: return shortcut_only<IsRegistered>(t, "struct variant Cmd::IsRegistered");
    }
}

// Both forms run the same decoding and differ only in the starting context.
Decoded<Cmd> decode_global_shortcut_cmd(const Json& value) { return decode_global_shortcut_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_global_shortcut_cmd_buffered(const Json& value) { return decode_global_shortcut_cmd(DecodeContext::held(), value); }

}  // namespace zavik::core::endpoints::global_shortcut
