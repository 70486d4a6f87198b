#pragma once
// The one thread that hands notifications to the session's service. The
// service's call is a D-Bus round trip that may take its full timeout; on a
// thread of its own no task worker waits for it, and a bounded queue keeps a
// storm of notifications from growing without end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os/desktop_notifier.hpp"

namespace zavik::core::services {

// Notifications waiting for the service; one more is dropped.
inline constexpr std::size_t kNotificationQueueCapacity = 256;

class NotificationSender {
public:
    explicit NotificationSender(std::shared_ptr<platform::os::DesktopNotifier> notifier,
                                std::size_t capacity = kNotificationQueueCapacity);
    // Drops what still waits and joins the thread once the service's current
    // call has returned.
    ~NotificationSender();
    NotificationSender(const NotificationSender&) = delete;
    NotificationSender& operator=(const NotificationSender&) = delete;

    // Queues the notification and returns at once; false, dropping it, when
    // the queue is full.
    bool post(platform::os::DesktopNotification notification);
    std::uint64_t dropped() const;

private:
    void run();

    std::shared_ptr<platform::os::DesktopNotifier> notifier_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::os::DesktopNotification> queue_;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's sender for this notifier, made on first use and kept until
// the process ends.
NotificationSender& notification_sender(const std::shared_ptr<platform::os::DesktopNotifier>& notifier);

}  // namespace zavik::core::services
