#include "platform/os/desktop_notifier.hpp"

namespace zavik::platform::os {

std::expected<void, std::string> RecordingNotifier::show(const DesktopNotification& notification) {
    std::lock_guard lock(mutex_);
    shown_.push_back(notification);
    if (refusal_) {
        return std::unexpected(*refusal_);
    }
    return {};
}

std::vector<DesktopNotification> RecordingNotifier::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void RecordingNotifier::refuse(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(reason);
}

}  // namespace zavik::platform::os
