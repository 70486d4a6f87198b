#pragma once
// The sound of a desktop notification as a page asks for it.
#include <string>

namespace zavik::core::services {

// "default" in any case is the system's sound; any other text names one.
struct NotificationSound {
    bool system_default = false;
    std::string name;  // as the page sent it, when not the default
    bool operator==(const NotificationSound&) const = default;
};

}  // namespace zavik::core::services
