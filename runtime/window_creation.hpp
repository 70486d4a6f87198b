#pragma once
// Turns a window request into a native window with its webview, on the loop
// thread, and wires the webview's handlers to the system.
#include <expected>
#include <memory>
#include <string>

#include "runtime/event_loop.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/window_dispatcher.hpp"
#include "runtime/window_request.hpp"

namespace zavik::runtime {

struct CreatedWindow {
    WindowDispatcher dispatcher;
    std::string label;
    SharedMenuIdTable menu_ids;
    SharedPageListenerTable page_listeners;
};

// Loop thread only.
std::expected<WindowRecord, RuntimeError> build_webview_window(WindowId id, toolkit::WindowTarget& target,
                                                               const std::shared_ptr<WebContextStore>& store,
                                                               const LoopContext& context, WindowRequest request);

// Builds at once; for the caller that holds the runtime on the loop thread.
std::expected<CreatedWindow, RuntimeError> create_window_on_loop_thread(Runtime& runtime, WindowRequest request);

// From any thread: the window is built when the loop takes the message, the
// caller gets its CreatedWindow at once.
std::expected<CreatedWindow, RuntimeError> queue_window_creation(const LoopContext& context, WindowRequest request);

// Through an event-loop handle's or any window dispatcher's context.
std::expected<CreatedWindow, RuntimeError> create_window_from_handle(const LoopContext& context,
                                                                     WindowRequest request);

// Fills the toolkit menu from the menu, in order, and enters every custom
// item under its numeric id (a later item replaces an earlier one). An
// accelerator that does not parse is fatal: "invalid accelerator".
void menu_to_toolkit(const Menu& menu, toolkit::Menu& target,
                     std::map<std::uint16_t, std::shared_ptr<toolkit::MenuItem>>& items);

// The attributes held to the target's display (its primary monitor's scale
// for logical values), as every window is built.
toolkit::WindowAttributes held_attributes(toolkit::WindowTarget& target, toolkit::WindowAttributes attributes);

// Places the window's outer corner by its client size on the nearest monitor.
void centre_on_monitor(toolkit::Window& window, std::uint32_t client_width, std::uint32_t client_height);

// ZAVIK_AUTOMATION equal to "true", exactly.
bool automation_enabled();

}  // namespace zavik::runtime
