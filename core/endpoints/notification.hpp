#pragma once
// The notification module's run: permission is never asked of the user, and
// a notification is answered as soon as it is on its way.
#include <expected>
#include <memory>
#include <string_view>

#include "base/json.hpp"
#include "core/endpoints/notification_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "platform/os/desktop_notifier.hpp"

namespace zavik::core::endpoints::notification {

struct NotificationContext {
    std::string_view identifier;  // the bundle identifier
    std::shared_ptr<platform::os::DesktopNotifier> notifier;
};

std::expected<base::Json, ChainedError> notification_cmd_run(const Cmd& cmd, const NotificationContext& context);

}  // namespace zavik::core::endpoints::notification
