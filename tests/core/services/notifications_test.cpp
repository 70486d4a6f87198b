// Notifications: the sound and application-id rules, and the module's
// answers with a recording notifier in place of the session's service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/endpoints/notification.hpp"
#include "core/services/notifications.hpp"

namespace {

using namespace zavik;
using core::services::NotificationSound;
namespace notification = core::endpoints::notification;

// Checks two table-driven rules, then runs notification commands against a recorder. The tables
// pin how a requested sound becomes a sound theme name and which folders post without an
// application id. The last test passes commands through the module with a context holding the
// application id and the recorder. Each command answers at once with JSON, while the notification
// itself is shown by a task, so the recorder is read through a polling helper.
TEST(Notifications, SoundsMapToTheSoundTheme) {
    struct Row {
        std::optional<NotificationSound> sound;
        std::optional<std::string> name;
    };
    // An empty expected name means that no sound name results, whether silence was asked for or
    // the name was not recognised. Matching is exact: "Mail" gives "message-new-email" while
    // "mail" gives nothing, and the alarm names include 10 but not 11.
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt},                          // silent
        {NotificationSound{true, ""}, "message"},               // any case of "default"
        {NotificationSound{false, "Mail"}, "message-new-email"},
        {NotificationSound{false, "mail"}, std::nullopt},        // names match in their case only
        {NotificationSound{false, "IM"}, "message-new-instant"},
        {NotificationSound{false, "Alarm10"}, "alarm-clock-elapsed"},
        {NotificationSound{false, "Alarm11"}, std::nullopt},
        {NotificationSound{false, "Call2"}, "phone-incoming-call"},
        {NotificationSound{false, "Chime"}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(core::services::freedesktop_sound_name(row.sound), row.name)
            << (row.sound ? row.sound->name : "<none>");
    }
}

TEST(Notifications, DevelopmentOutputFoldersPostWithoutTheIdentifier) {
    // Only a folder that ends in target/release or target/debug, in that exact case, loses the id.
    // A further "bin" below it, or "Target/Release", keeps it.
    const std::vector<std::pair<const char*, bool>> rows{
        {"/home/me/app/target/release", false}, {"/home/me/app/target/debug", false},
        {"/home/me/app/Target/Release", true},   {"/opt/vemra-ai", true},
        {"/home/me/app/target/release/bin", true},
    };
    for (const auto& [folder, with_id] : rows) {
        auto id = core::services::notification_app_id(folder, "com.vemra.app");
        EXPECT_EQ(id.has_value(), with_id) << folder;
        if (id) EXPECT_EQ(*id, "com.vemra.app");
    }
}

// The recorder's notifications once `count` have arrived (they are shown by a task).
std::vector<platform::os::DesktopNotification> wait_for(const platform::os::RecordingNotifier& notifier,
                                                        std::size_t count) {
    // Waits at most 1000 rounds of 5 ms, about five seconds. On timeout it returns whatever has
    // arrived, so callers assert the size before they index.
    for (int i = 0; i < 1000 && notifier.shown().size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return notifier.shown();
}

TEST(NotificationModule, AnswersAndWhatTheServiceIsGiven) {
    auto notifier = std::make_shared<platform::os::RecordingNotifier>();
    notification::NotificationContext context{"com.vemra.app", notifier};
    EXPECT_EQ(notification::notification_cmd_run(notification::RequestNotificationPermission{}, context)->dump(),
              R"("granted")");
    EXPECT_EQ(notification::notification_cmd_run(notification::IsNotificationPermissionGranted{}, context)->dump(),
              "true");

    notification::NotificationOptions full{"<b>Rx</b> ready", "Take <i>two</i> & rest", "/etc/passwd",
                                           NotificationSound{true, ""}};
    // The answer is null whatever becomes of the notification, so the outcome has to be read from
    // the recorder.
    EXPECT_EQ(notification::notification_cmd_run(notification::Notification{full}, context)->dump(), "null");
    auto shown = wait_for(*notifier, 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "com.vemra.app");
    // The texts go as the page wrote them; the service shows them literally.
    EXPECT_EQ(shown[0].summary, "<b>Rx</b> ready");
    EXPECT_EQ(shown[0].body, "Take <i>two</i> & rest");
    EXPECT_EQ(shown[0].sound_name, "message");

    // A refusal of the service does not reach the page.
    notifier->refuse("no daemon");
    notification::NotificationOptions title_only{"Only a title", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(notification::notification_cmd_run(notification::Notification{title_only}, context)->dump(), "null");
    // The recorder keeps earlier entries, so the wait is for two in total and the new one is at
    // index 1. A refused notification is still recorded.
    shown = wait_for(*notifier, 2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].summary, "Only a title");
    // Options left out stay absent and do not turn into empty strings.
    EXPECT_FALSE(shown[1].body.has_value());
    EXPECT_FALSE(shown[1].sound_name.has_value());
}

}  // namespace
