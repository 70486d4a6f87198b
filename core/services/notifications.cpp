#include "core/services/notifications.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "config/platform.hpp"
#include "core/services/notification_sender.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace zavik::core::services {

namespace {

// The system's named sounds and their counterparts in the sound theme.
struct NamedSound {
    std::string_view system;
    std::string_view theme;
};
constexpr std::array<NamedSound, 4> kNamedSounds{{
    {"IM", "message-new-instant"},
    {"Mail", "message-new-email"},
    {"Reminder", "alarm-clock-elapsed"},
    {"SMS", "message-new-instant"},
}};

// "Alarm", "Alarm2" ... "Alarm10" and the same for "Call".
bool numbered(std::string_view name, std::string_view stem) {
    if (name == stem) return true;
    for (int n = 2; n <= 10; ++n) {
        if (name == fmt::format("{}{}", stem, n)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> freedesktop_sound_name(const std::optional<NotificationSound>& sound) {
    if (!sound) return std::nullopt;
    if (sound->system_default) return std::string("message");
    for (const auto& named : kNamedSounds) {
        if (sound->name == named.system) return std::string(named.theme);
    }
    if (numbered(sound->name, "Alarm")) return std::string("alarm-clock-elapsed");
    if (numbered(sound->name, "Call")) return std::string("phone-incoming-call");
    return std::nullopt;
}

std::optional<std::string> notification_app_id(const std::filesystem::path& exe_directory,
                                               std::string_view identifier) {
    const std::string& text = exe_directory.native();
    if (text.ends_with("/target/debug") || text.ends_with("/target/release")) {
        return std::nullopt;
    }
    return std::string(identifier);
}

std::expected<void, ApiError> show_notification(NotificationRequest request,
                                                std::shared_ptr<platform::os::DesktopNotifier> notifier) {
    platform::os::DesktopNotification notification;
    // Held like window titles: a D-Bus message past its limit is refused,
    // and the service would hold and lay out the whole text.
    notification.summary = platform::toolkit::bounded_text(request.title.value_or(""), platform::os::kMaxNotificationTextBytes);
    if (request.body) {
        notification.body = std::string(platform::toolkit::bounded_text(*request.body, platform::os::kMaxNotificationTextBytes));
    }
    notification.sound_name = freedesktop_sound_name(request.sound);

    auto exe = config::current_exe();
    if (!exe) {
        return std::unexpected(ApiError(ApiError::Io{std::move(exe.error())}));
    }
    if (!exe->has_parent_path()) {
        base::fatal("failed to get exe directory");
    }
    notification.app_name = notification_app_id(exe->parent_path(), request.identifier);

    // A full queue drops the notification: like one the service refuses, the
    // page is answered all the same.
    (void)notification_sender(notifier).post(std::move(notification));
    return {};
}

}  // namespace zavik::core::services
