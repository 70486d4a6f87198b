/*
 * Guards a map of child handles by pid with one mutex that each store method holds until it
 * returns. Looking a child up copies its handle and leaves the entry, while taking it out moves
 * the handle to the caller. Handles that are displaced or dropped here move to a local that
 * outlives the lock.
 */
#include "core/endpoints/shell_child_store.hpp"

namespace zavik::core::endpoints::shell {

void ShellChildStore::insert(std::uint32_t pid, services::ChildHandle handle) {
    std::optional<services::ChildHandle> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    // Passed as an lvalue, the handle is still whole when the pid is already held, so it can be
    // moved into that entry below.
    auto [it, inserted] = children_.try_emplace(pid, handle);
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = std::move(handle);
    }
}

std::optional<services::ChildHandle> ShellChildStore::find(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = children_.find(pid);
    if (found == children_.end()) return std::nullopt;
    return found->second;
}

std::optional<services::ChildHandle> ShellChildStore::take(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto node = children_.extract(pid);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool ShellChildStore::remove_own(std::uint32_t pid, std::uint64_t serial) {
    // Declared before the lock, so it is destroyed after the unlock.
    std::optional<services::ChildHandle> removed;
    std::lock_guard lock(mutex_);
    auto found = children_.find(pid);
    if (found == children_.end() || found->second.serial() != serial) return false;
    removed = std::move(found->second);
    children_.erase(found);
    return true;
}

bool ShellChildStore::contains(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    return children_.contains(pid);
}

ShellChildStore& shell_child_store() {
    static ShellChildStore* store = new ShellChildStore();  // never dropped: children may outlive main
    return *store;
}

}  // namespace zavik::core::endpoints::shell
