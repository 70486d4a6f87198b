// The Vemra-AI desktop client: builds the generated context and hands it,
// with the GTK event loop, to the start-up sequence, which never returns.
#include <cstdio>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/application/startup.hpp"
#include "platform/toolkit/toolkit.hpp"
#include "updater/updater_start.hpp"

int main() {
    auto builder = zavik::core::new_application_builder();
    builder.start_updater = zavik::updater::start_updater;
    auto context = zavik::config::generated_context();
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        // Without a display there is no window to show; say so plainly.
        std::fprintf(stderr, "vemra-ai: cannot open a window: %s\n", loop.error().c_str());
        return 1;
    }
    zavik::core::run_startup(std::move(builder), std::move(context), std::move(*loop));
    return 0;
}
