#include "core/services/notification_sender.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace zavik::core::services {

NotificationSender::NotificationSender(std::shared_ptr<platform::os::DesktopNotifier> notifier, std::size_t capacity)
    : notifier_(std::move(notifier)), capacity_(capacity), thread_([this] { run(); }) {}

NotificationSender::~NotificationSender() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

bool NotificationSender::post(platform::os::DesktopNotification notification) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() < capacity_) {
            queue_.push_back(std::move(notification));
            wake_.notify_one();
            return true;
        }
        dropped = ++dropped_;
    }
    // The first drop of a storm, and then one line in a thousand.
    if (dropped == 1 || dropped % 1000 == 0) {
        base::log_warn("zavik::notification",
                       fmt::format("{} waiting to be shown: notification dropped ({} so far)", capacity_, dropped));
    }
    return false;
}

std::uint64_t NotificationSender::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void NotificationSender::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Shown or refused, the page has had its answer already; a show
        // that throws drops that one notification, as a refusal does, and
        // the thread goes on.
        try {
            (void)notifier_->show(next);
        } catch (...) {
        }
        lock.lock();
    }
}

NotificationSender& notification_sender(const std::shared_ptr<platform::os::DesktopNotifier>& notifier) {
    struct Entry {
        std::shared_ptr<platform::os::DesktopNotifier> notifier;
        std::unique_ptr<NotificationSender> sender;
    };
    static std::mutex mutex;
    // Never destroyed: a sender may be inside the service's call at exit.
    static auto* senders = new std::vector<Entry>();
    std::lock_guard lock(mutex);
    for (const auto& entry : *senders) {
        if (entry.notifier == notifier) {
            return *entry.sender;
        }
    }
    senders->push_back(Entry{notifier, std::make_unique<NotificationSender>(notifier)});
    return *senders->back().sender;
}

}  // namespace zavik::core::services
