#pragma once
// The event module's run: page listeners in the calling page, and emits that
// reach the core's handlers first and then the pages.
#include <expected>
#include <functional>
#include <vector>

#include "base/json.hpp"
#include "core/errors/chained_error.hpp"
#include "core/endpoints/event_cmd.hpp"
#include "core/events/event.hpp"
#include "core/events/page_events.hpp"

namespace zavik::core::endpoints::event {

// What a command needs of the core: the event registry (and so the two page
// names), the calling window, and a copy of the window table for emits.
struct EventContext {
    SharedEventListeners listeners;
    PageWindow caller;
    std::function<std::vector<PageWindow>()> windows_snapshot;
};

// "listen" answers the new listener id, "unlisten" and "emit" null.
std::expected<base::Json, ChainedError> event_cmd_run(const Cmd& command, const EventContext& context);

}  // namespace zavik::core::endpoints::event
