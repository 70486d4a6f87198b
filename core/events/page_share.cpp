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
    std::uint64_t windows = config::limits::kMaxWindows;
    // Open shares that keep a guarantee: at most what fits beside the floor.
    std::uint64_t guaranteed = 0;
};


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
        // Its room is kept out of what nobody holds or keeps, at once or as
        // it comes back; room kept for windows not yet open would leave the
        // client's own holders (the updater) nothing but the floor.
        const std::uint64_t capacity = budget.capacity();
        const std::uint64_t floor = budget.floor();
        const bool fits = t.guarantee > 0 && floor < capacity && t.guaranteed < (capacity - floor) / t.guarantee;
        share = budget.make_share(t.capacity, {}, fits ? t.guarantee : 0);
        if (fits) ++t.guaranteed;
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
    if (gone->guarantee() > 0) {
        std::lock_guard lock(t.mutex);
        if (t.guaranteed > 0) --t.guaranteed;
    }
    gone->set_guarantee(0);
}

void set_page_share_bytes(std::uint64_t bytes) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    t.capacity = bytes;
}

void set_page_guarantee_bytes(std::uint64_t bytes, std::uint64_t windows) {
    ShareTable& t = table();
    {
        std::lock_guard lock(t.mutex);
        t.guarantee = bytes;
        t.windows = windows;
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
