#pragma once
// The process-wide registry of the children that spawn_child started, so
// that all of them can be killed at exit or relaunch.
#include <cstdint>
#include <memory>

namespace zavik::core::services {

class SharedProcess;

void register_child(const std::shared_ptr<SharedProcess>& process);
// Removes the entry only while it is still this process's: a later child may
// have been given the same pid.
void unregister_child(const std::shared_ptr<SharedProcess>& process);

// Kills every registered child; failures are ignored. Entries stay until
// each child's waiter has seen its end.
void kill_all_children();
// Whether the registry holds the pid.
bool child_is_registered(std::uint32_t pid);

}  // namespace zavik::core::services
