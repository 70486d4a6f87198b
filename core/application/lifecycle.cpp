/*
 * Passes each run-loop event through the plugin hooks together with the application's own
 * callback, and runs the child reaper once the loop has ended.
 */
#include "core/application/lifecycle.hpp"

#include "core/application/plugin_routing.hpp"

namespace zavik::core {

void on_lifecycle_event(const ApplicationHandle& app, const runtime::AppLifecycleEvent& event,
                        const RunCallback& run, const ChildReaper& reap_children) {
    // Stays empty when there is no callback. Otherwise it refers to `app` and `run` by reference,
    // so it must not outlive this call.
    RunEventCallback forward;
    if (run) forward = [&](const RunEvent& converted) { run(app, converted); };
    run_plugin_hooks(app, event, *app.manager(), forward);
    // Plugins hear of the end first; then no child may outlive the program.
    if (event.is<runtime::AppLifecycleEvent::LoopEnded>() && reap_children) reap_children();
}

runtime::AppCallback lifecycle_callback(ApplicationHandle app, RunCallback run, ChildReaper reap_children) {
    return [app = std::move(app), run = std::move(run),
            reap = std::move(reap_children)](const runtime::AppLifecycleEvent& event) {
        on_lifecycle_event(app, event, run, reap);
    };
}

}  // namespace zavik::core
