#include "core/events/page_share.hpp"

#include <mutex>
#include <unordered_map>

#include "config/limits.hpp"

namespace zavik::core {

namespace {

struct ShareTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, base::Share> shares;
    std::uint64_t capacity = config::limits::kPageShareBytes;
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
    auto& share = t.shares[window];
    if (!share) share = base::client_budget().make_share(t.capacity);
    return share;
}

void forget_page_share(std::uint64_t window) {
    base::Share gone;
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.shares.find(window); it != t.shares.end()) {
        gone = std::move(it->second);
        t.shares.erase(it);
    }
}

void set_page_share_bytes(std::uint64_t bytes) {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    t.capacity = bytes;
}

std::uint64_t page_share_bytes() {
    ShareTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.capacity;
}

}  // namespace zavik::core
