#pragma once
// How a running child's events reach its page: each event's script is
// built once it has room in the page's share, and goes through the child's
// Flight.
#include <cstdint>
#include <memory>

#include "base/memory_budget.hpp"
#include "base/thread_budget.hpp"
#include "core/pages/reply.hpp"
#include "core/services/event_channel.hpp"

namespace zavik::core::endpoints::shell {

class Flight;

// Runs on a thread of the child's own: it takes the child's events while
// the child runs, and waits for the child's page (and for room in that
// page's share) only until the child ends; then it leaves what is left to
// the Flight, so that the child's threads and thread share come back at
// once whatever its page does. The Terminated event also removes the
// child (`pid` of `serial`) from the shell's store.
void forward_child_events(std::shared_ptr<Flight> flight, base::Share page_share, services::EventReceiver events,
                          CallbackFn on_event, std::uint32_t pid, std::uint64_t serial,
                          base::ThreadShare threads) noexcept;

}  // namespace zavik::core::endpoints::shell
