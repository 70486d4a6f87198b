#pragma once
// Each window's page has a share of the client's memory budget: what the
// client holds for that page (its calls and their answers, emit scripts,
// child event scripts, what its children and requests hold) is reserved in
// it, so that a page that stops running scripts meets its own bound, not
// everyone's. The room of every window the client admits is promised from
// start-up (the budget's promise); a window's share takes its guarantee out
// of that promise when its window enters the manager, and gives it back
// when the window goes, so that a window opened at any time finds its own
// room, whatever the pages before it borrowed. Beyond its guarantee a page
// borrows only what nobody keeps or is promised, up to the share's
// capacity. The client's own holders (the updater) have a share of their
// own with a guarantee of its own.
#include <cstdint>

#include "base/memory_budget.hpp"
#include "config/limits.hpp"

namespace zavik::core {

// The share of an entered window's page. A window that is not entered (not
// yet, or no longer) has none of its own: what comes for it is counted in
// one share of pages without a window, which keeps nothing.
base::Share page_share(std::uint64_t window);
// The window entered the manager: its share is made, keeping its guarantee
// out of what is promised (at once, or as a closed window's page gives back
// what it still holds). Entering it again changes nothing.
base::Share open_page_share(std::uint64_t window);
// The window left the manager, or was never entered after all: its share
// is forgotten and its promise goes back (what it still holds stays kept
// until it goes). What still holds the share keeps it alive until it goes.
void forget_page_share(std::uint64_t window);
// The share of the client's own holders (the updater's check and download).
base::Share client_share();

// The bounds of shares made from now on and the promises (start-up sets the
// deployment's). The promise is `windows` guarantees and the client's
// guarantee; with the budget's floor it must fit the budget's capacity: a
// page guarantee that does not fit is lowered until it does, and the room
// actually promised a window is answered.
void set_page_share_bytes(std::uint64_t bytes);
std::uint64_t set_page_guarantee_bytes(std::uint64_t bytes, std::uint64_t windows = config::limits::kMaxWindows,
                                       std::uint64_t client = config::limits::kClientGuaranteeBytes);
std::uint64_t page_share_bytes();
std::uint64_t page_guarantee_bytes();

}  // namespace zavik::core
