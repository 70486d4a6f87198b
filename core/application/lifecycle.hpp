#pragma once
// The application's run-loop callback: every lifecycle event goes through
// the plugin hooks; the loop's end also ends the child processes.
#include <functional>

#include "core/application/app.hpp"
#include "core/application/manager.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_event.hpp"

namespace zavik::core {

// What ends the child processes when the loop ends (the child-process
// layer's kill-all); empty: nothing to end.
using ChildReaper = std::function<void()>;

void on_lifecycle_event(const ApplicationHandle& app, const runtime::AppLifecycleEvent& event,
                        const RunCallback& run, const ChildReaper& reap_children);

// on_lifecycle_event bound to the application, as run_event_loop takes it.
runtime::AppCallback lifecycle_callback(ApplicationHandle app, RunCallback run = {}, ChildReaper reap_children = {});

}  // namespace zavik::core
