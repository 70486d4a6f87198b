#pragma once
// A window's page listeners: the ids that its page registered, by the window
// label they are restricted to (absent: every window) and the event name.
// The runtime creates it empty with each window request and passes shares
// of it on; the core's event module fills it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zavik::runtime {

using PageListenerId = std::uint32_t;

struct PageListenerKey {
    std::optional<std::string> window_label;
    std::string event;
    auto operator<=>(const PageListenerKey&) const = default;
};

struct PageListenerTable {
    std::mutex mutex;
    std::map<PageListenerKey, std::set<PageListenerId>> listeners;
};

using SharedPageListenerTable = std::shared_ptr<PageListenerTable>;

}  // namespace zavik::runtime
