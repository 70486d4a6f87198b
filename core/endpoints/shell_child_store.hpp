#pragma once
// The children that "execute" started, by pid, until their Terminated event
// is forwarded or "killChild" removes them. A pid may be given to a new
// child while the old one's events are still on their way, so a removal
// names the child as well as the pid.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/services/child_process.hpp"

namespace zavik::core::endpoints::shell {

class ShellChildStore {
public:
    // An entry already held under the pid is replaced and released.
    void insert(std::uint32_t pid, services::ChildHandle handle);
    std::optional<services::ChildHandle> find(std::uint32_t pid);
    // Removes and answers the entry.
    std::optional<services::ChildHandle> take(std::uint32_t pid);
    // Removes the entry only while it is still the child of that serial.
    bool remove_own(std::uint32_t pid, std::uint64_t serial);
    bool contains(std::uint32_t pid);

private:
    std::mutex mutex_;
    std::map<std::uint32_t, services::ChildHandle> children_;
};

// The process-wide store, made on first use and never dropped.
ShellChildStore& shell_child_store();

}  // namespace zavik::core::endpoints::shell
