// The Vemra-AI desktop client: builds the generated context and hands it,
// with the GTK event loop, to the start-up sequence, which never returns.
#include "base/fatal.hpp"
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "updater/updater_start.hpp"

int main() {
    // Before anything can fail where a library leaves no way out: the
    // process then ends with one line, never silently.
    zavik::base::install_terminate_handler();
    auto builder = zavik::core::new_application_builder();
    builder.start_updater = zavik::updater::start_updater;
    auto context = zavik::config::generated_context();
    // The loop is made inside the sequence, after the window requests; a
    // toolkit that cannot start (no display) ends it with the start-up failure.
    zavik::core::run_startup(std::move(builder), std::move(context), zavik::platform::toolkit::make_event_loop);
    return 0;
}
