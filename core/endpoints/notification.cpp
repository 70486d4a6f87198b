/*
 * Runs one decoded notification command. The two permission commands get constant answers, while a
 * notification is copied into a service request and handed over together with the notifier from
 * the context.
 */
#include "core/endpoints/notification.hpp"

#include "core/services/notifications.hpp"

namespace zavik::core::endpoints::notification {

std::expected<base::Json, ChainedError> notification_cmd_run(const Cmd& cmd, const NotificationContext& context) {
    if (std::holds_alternative<RequestNotificationPermission>(cmd)) {
        return base::Json("granted");
    }
    if (std::holds_alternative<IsNotificationPermissionGranted>(cmd)) {
        return base::Json(true);
    }
    // Both other alternatives have returned by now, so this get cannot miss; a further command in
    // Cmd needs its own branch above.
    const auto& options = std::get<Notification>(cmd).options;
    services::NotificationRequest request{std::string(context.identifier), options.title, options.body, options.icon,
                                          options.sound};
    if (auto shown = services::show_notification(std::move(request), context.notifier); !shown) {
        return std::unexpected(api_error_to_chained_error(std::move(shown.error())));
    }
    return base::Json(nullptr);
}

}  // namespace zavik::core::endpoints::notification
