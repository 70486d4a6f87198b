#pragma once
// Desktop notifications as the session's notification service shows them
// (on Linux the freedesktop service over D-Bus, through libnotify).
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zavik::platform::os {

// A notification's summary and body, each: the service lays them out whole.
inline constexpr std::size_t kMaxNotificationTextBytes = 64 * 1024;

struct DesktopNotification {
    // The sending application's name; none: the program's own name.
    std::optional<std::string> app_name;
    // Plain text: markup in them is shown as written, never interpreted.
    std::string summary;
    std::optional<std::string> body;
    // A sound of the freedesktop sound theme; none: a silent notification.
    std::optional<std::string> sound_name;
    bool operator==(const DesktopNotification&) const = default;
};

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Blocks until the service has taken or refused the notification; the
    // error is the service's reason. Any thread.
    virtual std::expected<void, std::string> show(const DesktopNotification& notification) = 0;
};

// The session's service, shared by the whole process.
std::shared_ptr<DesktopNotifier> session_notifier();

// A stand-in for tests: records what it was given, and refuses when told to.
class RecordingNotifier final : public DesktopNotifier {
public:
    std::expected<void, std::string> show(const DesktopNotification& notification) override;

    std::vector<DesktopNotification> shown() const;
    void refuse(std::optional<std::string> reason);

private:
    mutable std::mutex mutex_;
    std::vector<DesktopNotification> shown_;
    std::optional<std::string> refusal_;
};

}  // namespace zavik::platform::os
