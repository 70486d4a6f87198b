#pragma once
// Each window's page has a share of the client's memory budget: what the
// client holds for that page and the page has not run yet (answers on their
// way, emit scripts, child event scripts) is reserved in it, so that a page
// that stops running scripts meets its own bound, not everyone's.
#include <cstdint>

#include "base/memory_budget.hpp"

namespace zavik::core {

// The share of the window's page (made on first use) in the client's budget.
base::Share page_share(std::uint64_t window);
// A closed window's share is forgotten; what still holds it keeps it alive.
void forget_page_share(std::uint64_t window);
// The capacity of shares made from now on (start-up sets the deployment's).
void set_page_share_bytes(std::uint64_t bytes);
std::uint64_t page_share_bytes();

}  // namespace zavik::core
