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
    std::string text;  // as it was registered
    platform::toolkit::RegisteredHotkey hotkey;
};

struct ShortcutRegistry {
    // Keyed by the accelerator's id, not by its text, so that "ctrl+shift+k"
    // names the same registration as "Ctrl+Shift+K".
    std::mutex registrations_mutex;
    std::map<std::uint16_t, ShortcutRegistration> registrations;
    // Locked while a handler runs.
    std::mutex handlers_mutex;
    std::map<std::uint16_t, ShortcutHandler> handlers;
};

}  // namespace zavik::runtime
