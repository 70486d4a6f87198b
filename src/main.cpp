// The Vemra-AI desktop client: builds the generated context and hands it,
// with the GTK event loop, to the start-up sequence, which never returns.
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "updater/updater_start.hpp"

int main() {
    auto builder = zavik::core::new_application_builder();
    builder.start_updater = zavik::updater::start_updater;
    auto context = zavik::config::generated_context();
    // The loop is made inside the sequence, after the window requests; a
    // toolkit that cannot start (no display) ends it with the start-up failure.
    zavik::core::run_startup(std::move(builder), std::move(context), zavik::platform::toolkit::make_event_loop);
    return 0;
}
