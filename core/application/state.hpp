#pragma once
// ManagedState: the core's shared state objects, at most one per type
// (access scopes, the IPC scope, the launch arguments, the client table...).
// Stored values live as long as the container and are never replaced, so a
// reference taken once stays valid; each value guards its own data.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace zavik::core {

class ManagedState {
public:
    // Stores the value when the type has none yet; false, keeping the stored
    // value, when it has.
    template <class T>
    bool manage(T value) {
        return insert(typeid(T), std::make_shared<T>(std::move(value)));
    }

    // The stored value of the type, or null.
    template <class T>
    T* find() const {
        return static_cast<T*>(lookup(typeid(T)));
    }

    // Lookups of a type that was never stored are faults of our own start-up
    // order: fatal with "state() called before manage() for given type"
    // (the application handle's form) ...
    template <class T>
    T& state() const {
        return *static_cast<T*>(lookup_or_fatal(typeid(T), Missing::state));
    }

    // ... and "state: get() called before set() for given type" (the core's).
    template <class T>
    T& require() const {
        return *static_cast<T*>(lookup_or_fatal(typeid(T), Missing::get));
    }

private:
    enum class Missing { state, get };

    bool insert(std::type_index type, std::shared_ptr<void> value);
    void* lookup(std::type_index type) const;
    void* lookup_or_fatal(std::type_index type, Missing form) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zavik::core
