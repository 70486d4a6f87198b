#pragma once
// Each window's page has a share of the client's memory budget: what the
// client holds for that page (its calls and their answers, emit scripts,
// child event scripts, what its children and requests hold) is reserved in
// it, so that a page that stops running scripts meets its own bound, not
// everyone's. Each open window's share also keeps room of its own that no
// other holder can take (its guarantee); beyond it a page borrows from what
// nobody keeps, up to the share's capacity.
#include <cstdint>

#include "base/memory_budget.hpp"
#include "config/limits.hpp"

namespace zavik::core {

// The share of the window's page (made on first use) in the client's
// budget. A window that was forgotten has none of its own any more: what
// still comes for it is counted in one share of closed pages, which keeps
// nothing.
base::Share page_share(std::uint64_t window);
// A closed window's share is forgotten and keeps no room; what still holds
// it keeps it alive until it goes.
void forget_page_share(std::uint64_t window);
// The capacity and the guarantee of shares made from now on (start-up sets
// the deployment's). The guarantees of the most windows the client admits
// are kept from the first window on (as far as they and the budget's floor
// fit its capacity), so that every window finds its own room when it opens.
void set_page_share_bytes(std::uint64_t bytes);
void set_page_guarantee_bytes(std::uint64_t bytes, std::uint64_t windows = config::limits::kMaxWindows);
std::uint64_t page_share_bytes();
std::uint64_t page_guarantee_bytes();

}  // namespace zavik::core
