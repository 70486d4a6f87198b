#pragma once
// A window's page listeners: the ids that its page registered, by the window
// label they are restricted to (absent: every window) and the event name.
// The runtime creates it empty with each window request and passes shares
// of it on; the core's event module fills it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavik::runtime {

using PageListenerId = std::uint32_t;

struct PageListenerKey {
    std::optional<std::string> window_label;
    std::string event;
    auto operator<=>(const PageListenerKey&) const = default;
};

// Keys in their order (by label, none first, then by event), each with its
// ids in ascending order; a key holds one id at least. An id may be under
// several keys. Each operation takes the table's own lock.
class PageListenerTable {
public:
    PageListenerTable();
    ~PageListenerTable();
    PageListenerTable(const PageListenerTable&) = delete;
    PageListenerTable& operator=(const PageListenerTable&) = delete;

    bool contains(const PageListenerKey& key) const;
    void add(PageListenerKey key, PageListenerId id);
    // Takes the id from the first key, in table order, that holds it; a key
    // left empty goes with it. False when no key holds it.
    bool remove(PageListenerId id);

    bool empty() const;
    // The whole table, keys in order, for checks and tests.
    std::vector<std::pair<PageListenerKey, std::vector<PageListenerId>>> entries() const;
    // How many keys the removals so far looked into: removal goes straight
    // to the keys that hold the id, so this grows by those alone, however
    // many keys the table has.
    std::uint64_t keys_visited() const;

private:
    struct State;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

using SharedPageListenerTable = std::shared_ptr<PageListenerTable>;

}  // namespace zavik::runtime
