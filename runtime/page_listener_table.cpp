#include "runtime/page_listener_table.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace zavik::runtime {

struct PageListenerTable::State {
    using Keys = std::map<PageListenerKey, std::set<PageListenerId>>;
    Keys keys;
    // Each id's keys, so that a removal need not walk the table. Map nodes
    // stay where they are until erased, and a key is erased only when it
    // holds no id, so no entry here outlives its key. The ids are drawn
    // from the OS random source, not given by a page, so their buckets
    // spread evenly.
    std::unordered_map<PageListenerId, std::vector<Keys::iterator>> by_id;
    std::uint64_t keys_visited = 0;
};

PageListenerTable::PageListenerTable() : state_(std::make_unique<State>()) {}
PageListenerTable::~PageListenerTable() = default;

bool PageListenerTable::contains(const PageListenerKey& key) const {
    std::lock_guard lock(mutex_);
    return state_->keys.contains(key);
}

void PageListenerTable::add(PageListenerKey key, PageListenerId id) {
    std::lock_guard lock(mutex_);
    auto [at, fresh_key] = state_->keys.try_emplace(std::move(key));
    (void)fresh_key;
    if (!at->second.insert(id).second) return;  // already under this key
    state_->by_id[id].push_back(at);
}

bool PageListenerTable::remove(PageListenerId id) {
    std::lock_guard lock(mutex_);
    auto found = state_->by_id.find(id);
    if (found == state_->by_id.end()) return false;
    auto& holders = found->second;
    state_->keys_visited += holders.size();
    // The first holder in table order, as a walk of the table would meet it.
    auto first = std::min_element(holders.begin(), holders.end(),
                                  [](const auto& a, const auto& b) { return a->first < b->first; });
    State::Keys::iterator key = *first;
    holders.erase(first);
    if (holders.empty()) state_->by_id.erase(found);
    key->second.erase(id);
    if (key->second.empty()) state_->keys.erase(key);
    return true;
}

bool PageListenerTable::empty() const {
    std::lock_guard lock(mutex_);
    return state_->keys.empty();
}

std::vector<std::pair<PageListenerKey, std::vector<PageListenerId>>> PageListenerTable::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<PageListenerKey, std::vector<PageListenerId>>> out;
    out.reserve(state_->keys.size());
    for (const auto& [key, ids] : state_->keys) out.emplace_back(key, std::vector<PageListenerId>(ids.begin(), ids.end()));
    return out;
}

std::uint64_t PageListenerTable::keys_visited() const {
    std::lock_guard lock(mutex_);
    return state_->keys_visited;
}

}  // namespace zavik::runtime
