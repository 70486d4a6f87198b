#pragma once
// Desktop notifications for the notification module: one request becomes one
// notification of the session's service, shown by the notification sender's
// own thread so that neither the caller nor a task worker waits for the
// service.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/api_error.hpp"
#include "core/services/notification_sound.hpp"
#include "platform/os/desktop_notifier.hpp"

namespace zavik::core::services {

struct NotificationRequest {
    std::string identifier;  // the application id: the bundle identifier
    std::optional<std::string> title;
    std::optional<std::string> body;
    // Kept for the record: like the system's own notifications, ours carry
    // no image, so a page's icon path is never handed to the service.
    std::optional<std::string> icon;
    std::optional<NotificationSound> sound;
};

// The sound theme's name for the requested sound: the system's default, the
// named system sounds (exact case), or none, which is a silent notification.
std::optional<std::string> freedesktop_sound_name(const std::optional<NotificationSound>& sound);

// The application id under which an executable in `exe_directory` posts:
// none for a development build's output folder (".../target/debug" or
// ".../target/release", exact case), the identifier anywhere else.
std::optional<std::string> notification_app_id(const std::filesystem::path& exe_directory,
                                               std::string_view identifier);

// Hands the notification to the sender's queue and returns at once; whether
// the service shows it (or a full queue drops it) is not reported. Title and
// body are cut to platform::os::kMaxNotificationTextBytes. Fails with ApiError::Io, showing
// nothing, when the running executable cannot be named.
std::expected<void, ApiError> show_notification(NotificationRequest request,
                                                std::shared_ptr<platform::os::DesktopNotifier> notifier);

}  // namespace zavik::core::services
