#pragma once
// The main thread as the event loop: the runtime's stores, the run function
// and the handling of each toolkit event.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/toolkit/toolkit.hpp"
#include "runtime/clipboard.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/window_event.hpp"

namespace zavik::runtime {

using AppCallback = std::function<void(const AppLifecycleEvent&)>;
// Ends the process with the loop's exit status. The default one calls
// std::exit; tests pass one that records the status and returns.
using ExitHook = std::function<void(int status)>;

// Given the event, the target, the proxy and the control flow; true consumes it.
using LoopHook = std::function<bool(toolkit::Event&, toolkit::WindowTarget&, toolkit::LoopProxy&,
                                    toolkit::ControlFlow&, const std::shared_ptr<WebContextStore>&)>;
using StartCallback = std::move_only_function<void(toolkit::WindowTarget&)>;

struct Runtime {
    Runtime() = default;
    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&& other) noexcept;
    // Windows still open are destroyed here, while the toolkit still exists:
    // their handlers may hold shares of the table, which would keep it and
    // them alive past the end.
    ~Runtime();

    LoopContext context;
    // Beside the context, not inside it; handed to the application.
    std::shared_ptr<ClipboardCell> clipboard;
    std::unique_ptr<toolkit::EventLoop> loop;
    std::vector<LoopHook> hooks;
    std::vector<StartCallback> start_callbacks;
};

// Records the calling thread as the main thread; every store starts empty.
Runtime create_runtime_shared_state(std::unique_ptr<toolkit::EventLoop> loop);

// Hands the calling thread to the toolkit. When the loop has ended (after
// LoopEnded) the exit hook gets the status; with the default hook this never
// returns.
void run_event_loop(Runtime runtime, AppCallback callback, ExitHook exit = {});

// What one event is handled with.
struct IterationContext {
    AppCallback callback;
    LoopContext context;
    std::vector<StartCallback> start_callbacks;
};

// Answers the number of windows in the table afterwards.
std::size_t handle_loop_event(toolkit::Event& event, toolkit::WindowTarget& target, toolkit::ControlFlow& flow,
                              IterationContext& iteration);

// A toolkit window event as a state event of the record's window, if it is one.
std::optional<WindowStateEvent> convert_window_event(const RecordWindow& window, const toolkit::WindowEvent& event);

}  // namespace zavik::runtime
