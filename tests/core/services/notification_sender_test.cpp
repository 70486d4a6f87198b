// The notification sender: its own thread talks to the service, its queue
// is bounded, and a full queue drops without holding the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/endpoints/notification.hpp"
#include "core/services/notification_sender.hpp"
#include "platform/os/desktop_notifier.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace {

using namespace zavik;
using platform::os::DesktopNotification;

// A service whose show call waits until the test opens it, as a stalled
// daemon's D-Bus round trip does.
class GatedNotifier final : public platform::os::DesktopNotifier {
public:
    std::expected<void, std::string> show(const DesktopNotification& notification) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        shown_.push_back(notification.summary);
        changed_.notify_all();
        return {};
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_entered(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
    }
    std::vector<std::string> wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; });
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
    std::vector<std::string> shown_;
};

DesktopNotification titled(std::string title) {
    DesktopNotification notification;
    notification.summary = std::move(title);
    return notification;
}

TEST(NotificationSender, AStalledServiceFillsTheQueueAndTheRestIsDropped) {
    auto service = std::make_shared<GatedNotifier>();
    core::services::NotificationSender sender(service, 3);
    EXPECT_TRUE(sender.post(titled("first")));
    service->wait_entered(1);  // the sender's thread is inside the service's call
    for (const char* title : {"second", "third", "fourth"}) {
        EXPECT_TRUE(sender.post(titled(title))) << title;
    }
    EXPECT_FALSE(sender.post(titled("fifth")));
    EXPECT_FALSE(sender.post(titled("sixth")));
    EXPECT_EQ(sender.dropped(), 2u);
    service->open();
    EXPECT_EQ(service->wait_shown(4), (std::vector<std::string>{"first", "second", "third", "fourth"}));
    // Room again once the service has taken them.
    EXPECT_TRUE(sender.post(titled("later")));
    EXPECT_EQ(service->wait_shown(5).back(), "later");
}

// The module's answers never wait for the service: a stalled daemon and a
// storm of calls still give every call its null at once.
TEST(NotificationSender, TheModuleAnswersEveryCallWhileTheServiceStalls) {
    auto service = std::make_shared<GatedNotifier>();
    namespace notification = core::endpoints::notification;
    notification::NotificationContext context{"com.vemra.app", service};
    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        notification::NotificationOptions options{"storm", std::nullopt, std::nullopt, std::nullopt};
        auto answer = notification::notification_cmd_run(notification::Notification{options}, context);
        answered += answer && answer->is_null();
        if (i == 0) {
            service->wait_entered(1);  // the first is with the service
        }
    }
    EXPECT_EQ(answered, 2000);
    EXPECT_EQ(core::services::notification_sender(service).dropped(),
              2000u - 1u - core::services::kNotificationQueueCapacity);
    // Title and body reach the service cut like window titles.
    service->open();
    service->wait_shown(1 + core::services::kNotificationQueueCapacity);
    notification::NotificationOptions long_texts{std::string(100000, 't'), std::string(100000, 'b'), std::nullopt,
                                                 std::nullopt};
    ASSERT_TRUE(notification::notification_cmd_run(notification::Notification{long_texts}, context));
    auto shown = service->wait_shown(2 + core::services::kNotificationQueueCapacity);
    EXPECT_EQ(shown.back().size(), platform::os::kMaxNotificationTextBytes);
}

}  // namespace
