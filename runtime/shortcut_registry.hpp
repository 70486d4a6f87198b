#pragma once
// Which global shortcuts the program registered and what runs when one fires.
// Shared by every LoopContext copy; each map has its own mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/toolkit/toolkit.hpp"

namespace zavik::runtime {

using ShortcutHandler = std::function<void()>;

struct ShortcutRegistration {
    std::uint16_t id = 0;  // the accelerator's, shared by every spelling of its keys
    platform::toolkit::RegisteredHotkey hotkey;
};

struct ShortcutRegistry {
    // Keyed by the exact text that was registered: a page unregisters what
    // it wrote, and another spelling of the same keys names nothing here.
    std::mutex registrations_mutex;
    std::map<std::string, ShortcutRegistration, std::less<>> registrations;
    // Locked while a handler runs.
    std::mutex handlers_mutex;
    std::map<std::uint16_t, ShortcutHandler> handlers;
};

}  // namespace zavik::runtime
