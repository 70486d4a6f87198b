/*
 * Stores and finds type-erased values under one mutex; lookup_or_fatal is built on lookup, so both
 * take the lock in the same way.
 */
#include "core/application/state.hpp"

#include "base/fatal.hpp"

namespace zavik::core {

bool ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(type, std::move(value)).second;
}

void* ManagedState::lookup(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    // The raw pointer outlives the lock because no method erases or replaces an entry.
    return it == values_.end() ? nullptr : it->second.get();
}

void* ManagedState::lookup_or_fatal(std::type_index type, Missing form) const {
    if (void* value = lookup(type)) return value;
    base::fatal(form == Missing::state ? "state() called before manage() for given type"
                                       : "state: get() called before set() for given type");
}

}  // namespace zavik::core
