/*
 * Turns the JSON of a notification command into the Cmd variant. The tag is resolved first to an
 * index into the name table, and that index picks either the field decoder or the check for a
 * command without fields. The options are decoded one level deeper with the context handed down
 * from the outer call, so the nested record follows the same route as its envelope. A failure at
 * any level is returned at once and no partly filled command gets out.
 */
#include "core/endpoints/notification_cmd.hpp"

#include "core/endpoints/cmd_fields.hpp"

namespace zavik::core::endpoints::notification {
namespace {

using base::Field;
using base::Presence;

// The position of a name is the index the decoder switches on, so reordering this table means
// reordering the cases too.
constexpr std::string_view kNames[] = {"notification", "requestNotificationPermission", "isNotificationPermissionGranted"};
constexpr base::InternalTag kTag{"cmd", "internally tagged enum Cmd", kNames};
constexpr Field kNotificationFields[] = {{"options"}};
// The order is tied to the switch in decode_notification_options: index 0 is title, 3 is sound.
// Only title is required.
constexpr Field kOptionFields[] = {{"title"}, {"body", Presence::optional}, {"icon", Presence::optional}, {"sound", Presence::optional}};
constexpr base::RecordLayout kOptionsLayout{"struct NotificationOptions", kOptionFields};

}  // namespace

Decoded<NotificationSound> decode_notification_sound(const Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    // The comparison ignores case, so "Default" and "DEFAULT" both give the flag with an empty
    // name. Other text is kept exactly as sent, not lowercased.
    if (base::unicode_lower(*text) == "default") return NotificationSound{true, {}};
    return NotificationSound{false, std::move(*text)};
}

Decoded<NotificationOptions> decode_notification_options(DecodeContext ctx, const Json& value) {
    return decode_fields<NotificationOptions>(ctx, value, kOptionsLayout, [](NotificationOptions& o, std::size_t i, const Json& v, DecodeContext) -> Status {
        switch (i) {
            case 0: return assign(o.title, base::decode_string(v));
            case 1: return assign(o.body, base::decode_string(v));
            case 2: return assign(o.icon, base::decode_string(v));
            // Takes index 3, the sound; a fifth option needs a case of its own before this one.
            default: return assign(o.sound, decode_notification_sound(v));
        }
    });
}

Decoded<Cmd> decode_notification_module_cmd(DecodeContext ctx, const Json& value) {
    auto tagged = base::decode_internally_tagged(ctx, value, kTag);
    if (!tagged) return base::fail(std::move(tagged.error()));
    switch (tagged->index) {
        case 0: {
            base::RecordLayout layout{"struct variant Cmd::Notification", kNotificationFields};
            return decode_command_fields<Cmd, Notification>(*tagged, layout, [](Notification& r, std::size_t, const Json& v, DecodeContext c) {
                return assign(r.options, decode_notification_options(c, v));
            });
        }
        case 1:
            if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
            return RequestNotificationPermission{};
        default:
            if (auto r = decode_unit_command(*tagged); !r) return base::fail(std::move(r.error()));
            return IsNotificationPermissionGranted{};
    }
}

Decoded<Cmd> decode_notification_module_cmd(const Json& value) { return decode_notification_module_cmd(DecodeContext::direct(), value); }
Decoded<Cmd> decode_notification_module_cmd_buffered(const Json& value) {
    return decode_notification_module_cmd(DecodeContext::held(), value);
}

}  // namespace zavik::core::endpoints::notification
