#include "core/events/page_share.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "config/limits.hpp"

namespace zavik::core {

namespace {

struct ShareTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, base::Share> shares;
    std::unordered_set<std::uint64_t> closed;
    base::Share closed_pages;
    std::uint64_t capacity = config::limits::kPageShareBytes;
    std::uint64_t guarantee = config::limits::kPageGuaranteeBytes;
    // Room kept for the windows not open yet, so that the last one to open
    // still finds its own: the guarantees of the most windows the client
    // admits are kept from the first.
    base::Share unopened;
    std::uint64_t windows = config::limits::kMaxWindows;
};

// Keeps room for the windows not open yet (made once the budget is known).
void keep_unopened_locked(ShareTable& t, base::MemoryBudget& budget) {
    if (t.unopened || t.guarantee == 0) return;
    const std::uint64_t capacity = budget.capacity();
    const std::uint64_t floor = budget.floor();
    const std::uint64_t fit = floor < capacity ? (capacity - floor) / t.guarantee : 0;
    t.unopened = budget.make_share(0, {}, std::min<std::uint64_t>(t.windows, fit) * t.guarantee);
}

ShareTable& table() {
    // Never destroyed: shares may be asked for while the process ends.
    static ShareTable* shares = new ShareTable();
    return *shares;
}

}  // namespace

base::Share page_share(std::uint64_t window) {
    ShareTable& t = table();
    base::MemoryBudget& budget = base::client_budget();
    std::lock_guard lock(t.mutex);
    if (t.closed.contains(window)) {
        if (!t.closed_pages) t.closed_pages = budget.make_share(t.capacity);
        return t.closed_pages;
    }
    auto& share = t.shares[window];
    if (!share) {
        // A window's room comes out of what is kept for unopened ones.
        keep_unopened_locked(t, budget);
        share = budget.make_share(t.capacity);
        if (t.unopened) t.unopened->hand_guarantee(*share, t.guarantee);
    }
    return share;
}

void forget_page_share(std::uint64_t window) {
    base::Share gone;
    ShareTable& t = table();
    {
        std::lock_guard lock(t.mutex);
        t.closed.insert(window);
        if (auto it = t.shares.find(window); it != t.shares.end()) {
            gone = std::move(it->second);
            t.shares.erase(it);
        }
    }
    if (!gone) return;
    // What it kept is kept again for the next window, as it comes back.
    const std::uint64_t kept = gone->guarantee();
    gone->set_guarantee(0);
    std::lock_guard lock(t.mutex);
    if (t.unopened && kept > 0) t.unopened->set_guarantee(t.unopened->guarantee() + kept);
}

void set_page_share_bytes(std::uint64_t bytes) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    t.capacity = bytes;
}

void set_page_guarantee_bytes(std::uint64_t bytes, std::uint64_t windows) {
    ShareTable& t = table();
    base::Share old;
    {
        std::lock_guard lock(t.mutex);
        t.guarantee = bytes;
        t.windows = windows;
        // Kept anew for the deployment's numbers on the next window.
        old = std::move(t.unopened);
    }
}

std::uint64_t page_share_bytes() {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.capacity;
}

std::uint64_t page_guarantee_bytes() {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.guarantee;
}

}  // namespace zavik::core
