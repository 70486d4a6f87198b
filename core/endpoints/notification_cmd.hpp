/*
 * Declares what a page can ask of the notification module and how it is decoded. Each command is
 * its own struct and Cmd holds exactly one of them, so the run tells them apart by type, even
 * where a struct has no fields.
 */
#pragma once
// The notification module's commands: internally tagged by "cmd".
#include <optional>
#include <string>
#include <variant>

#include "base/decode.hpp"
#include "core/services/notification_sound.hpp"

namespace zavik::core::endpoints::notification {

using NotificationSound = services::NotificationSound;

// An unset optional means the page gave no value, which stays distinct from an empty string.
struct NotificationOptions {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<NotificationSound> sound;
    bool operator==(const NotificationOptions&) const = default;
};

struct Notification {
    NotificationOptions options;
    bool operator==(const Notification&) const = default;
};
struct RequestNotificationPermission {
    bool operator==(const RequestNotificationPermission&) const = default;
};
struct IsNotificationPermissionGranted {
    bool operator==(const IsNotificationPermissionGranted&) const = default;
};

using Cmd = std::variant<Notification, RequestNotificationPermission, IsNotificationPermissionGranted>;

base::Decoded<Cmd> decode_notification_module_cmd(const base::Json& value);
base::Decoded<Cmd> decode_notification_module_cmd_buffered(const base::Json& value);
// The other two overloads forward to this one and differ only in the context they pass.
base::Decoded<Cmd> decode_notification_module_cmd(base::DecodeContext ctx, const base::Json& value);

base::Decoded<NotificationOptions> decode_notification_options(base::DecodeContext ctx, const base::Json& value);
base::Decoded<NotificationSound> decode_notification_sound(const base::Json& value);

}  // namespace zavik::core::endpoints::notification
