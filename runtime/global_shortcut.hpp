#pragma once
// System-wide keyboard shortcuts. The toolkit's hotkey manager lives on the
// loop thread: every change and question travels there as a ShortcutRequest
// and the caller waits for the answer (at once on the loop thread itself).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/toolkit/toolkit.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/loop_message.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::runtime {

// The toolkit's parse error as the boxed error of RuntimeError::GlobalShortcut.
class AcceleratorTextError {
public:
    explicit AcceleratorTextError(toolkit::AcceleratorParseError error) : error_(std::move(error)) {}
    std::string message() const { return error_.message(); }
    std::string debug() const { return "AcceleratorTextError(" + error_.debug() + ")"; }

private:
    toolkit::AcceleratorParseError error_;
};

// On any failure the handler is dropped uncalled.
std::expected<void, RuntimeError> register_shortcut(const LoopContext& context, std::string_view accelerator,
                                                    ShortcutHandler handler);
// Finds the registration by the exact text it was made with; any other text,
// another spelling of the same keys included, succeeds with no effect. A
// failed unregistration has forgotten the text but keeps the handler.
std::expected<void, RuntimeError> unregister_shortcut(const LoopContext& context, std::string_view accelerator);
std::expected<void, RuntimeError> unregister_all_shortcuts(const LoopContext& context);
// Asks the hotkey manager, so any text for registered keys answers true.
std::expected<bool, RuntimeError> is_shortcut_registered(const LoopContext& context, std::string_view accelerator);

// Loop thread: answers one request from the hotkey manager under its mutex.
void handle_shortcut_request(ShortcutRequest request, toolkit::HotkeyManager& manager, std::mutex& manager_mutex);

// Loop thread: runs the handler stored under the id, under the handler lock.
void run_shortcut_handlers(ShortcutRegistry& registry, std::uint16_t id);

}  // namespace zavik::runtime
