/*
 * Keeps one map from pid to child behind a mutex, which the functions here lock before they touch
 * it. The map shares ownership, so a registered child's object lives at least until its entry is
 * erased or replaced.
 */
#include "core/services/child_registry.hpp"

#include <map>
#include <mutex>

#include "core/services/child_process.hpp"

namespace zavik::core::services {
namespace {

struct ProcessChildStore {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<SharedProcess>> children;
};

ProcessChildStore& process_child_store() {
    static ProcessChildStore* store = new ProcessChildStore();  // never dropped: children may outlive main
    return *store;
}

}  // namespace

void register_child(const std::shared_ptr<SharedProcess>& process) {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    // Assigned rather than inserted, so that a new child with a reused pid replaces an entry left
    // by the old one.
    store.children[process->pid()] = process;
}

void unregister_child(const std::shared_ptr<SharedProcess>& process) {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    auto found = store.children.find(process->pid());
    if (found != store.children.end() && found->second == process) store.children.erase(found);
}

void kill_all_children() {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    // The lock is held throughout, so no entry can go while the loop walks the map; kill() must
    // therefore not call back into the registry.
    for (auto& [pid, process] : store.children) (void)process->kill();
}

bool child_is_registered(std::uint32_t pid) {
    auto& store = process_child_store();
    std::lock_guard lock(store.mutex);
    return store.children.contains(pid);
}

}  // namespace zavik::core::services
