#include "core/events/page_share.hpp"

#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "config/limits.hpp"

#include <fmt/format.h>

namespace zavik::core {

namespace {

struct ShareTable {
    std::mutex mutex;
    // The entered windows' shares: at most the windows open at once.
    std::unordered_map<std::uint64_t, base::Share> shares;
    // What comes for a window that is not entered.
    base::Share without_window;
    base::Share client;
    std::uint64_t capacity = config::limits::kPageShareBytes;
    std::uint64_t guarantee = config::limits::kPageGuaranteeBytes;
    std::uint64_t client_guarantee = config::limits::kClientGuaranteeBytes;
};

ShareTable& table() {
    // Never destroyed: shares may be asked for while the process ends.
    static ShareTable* shares = new ShareTable();
    return *shares;
}

}  // namespace

base::Share page_share(std::uint64_t window) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.shares.find(window); it != t.shares.end()) return it->second;
    if (!t.without_window) t.without_window = base::client_budget().make_share(t.capacity);
    return t.without_window;
}

base::Share open_page_share(std::uint64_t window) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    auto& share = t.shares[window];
    if (!share) share = base::client_budget().make_share(t.capacity, {}, t.guarantee);
    return share;
}

void forget_page_share(std::uint64_t window) {
    base::Share gone;
    ShareTable& t = table();
    {
        std::lock_guard lock(t.mutex);
        if (auto it = t.shares.find(window); it != t.shares.end()) {
            gone = std::move(it->second);
            t.shares.erase(it);
        }
    }
    // Its promise goes back, whatever it had been given; what it still holds
    // stays kept until it goes.
    if (gone) gone->set_guarantee(0);
}

base::Share client_share() {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.client) t.client = base::client_budget().make_share(UINT64_MAX, {}, t.client_guarantee);
    return t.client;
}

void set_page_share_bytes(std::uint64_t bytes) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    t.capacity = bytes;
}

std::uint64_t set_page_guarantee_bytes(std::uint64_t bytes, std::uint64_t windows, std::uint64_t client) {
    base::MemoryBudget& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    const std::uint64_t floor = budget.floor();
    const std::uint64_t room = capacity > floor ? capacity - floor : 0;
    if (client > room) client = room;
    // The promises and the floor fit the capacity, or the windows' are
    // lowered until they do.
    if (windows > 0 && bytes > (room - client) / windows) {
        const std::uint64_t fitted = (room - client) / windows;
        base::log_warn("zavik::memory_budget",
                       fmt::format("{} windows of {} bytes, {} bytes for the client and a floor of {} bytes do not "
                                   "fit a budget of {} bytes: each window keeps {} bytes",
                                   windows, bytes, client, floor, capacity, fitted));
        bytes = fitted;
    }
    ShareTable& t = table();
    base::Share client_now;
    {
        std::lock_guard lock(t.mutex);
        t.guarantee = bytes;
        t.client_guarantee = client;
        client_now = t.client;
    }
    budget.set_promised(windows * bytes + client);
    // The client's own room is taken out of the promise first.
    if (client_now) {
        client_now->set_guarantee(client);
    } else {
        (void)client_share();
    }
    return bytes;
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
