#pragma once
// How a window goes away and how the loop ends.
#include "platform/toolkit/toolkit.hpp"
#include "runtime/event_loop.hpp"

namespace zavik::runtime {

// The user asked to close the window: its listeners, then the application,
// may keep it open; the first value on the prevent channel decides.
void handle_close_request(const AppCallback& callback, WindowId id, WindowTable& table);

// Closes the window without asking: its record keeps only the label and
// listeners until the toolkit reports it destroyed.
void remove_closed_window(WindowId id, WindowTable& table);

// The toolkit reported the window destroyed (listeners already told): drops
// the record, and after the last one asks the application whether to exit.
void handle_window_destroyed(const AppCallback& callback, WindowId id, WindowTable& table, toolkit::ControlFlow& flow);

}  // namespace zavik::runtime
