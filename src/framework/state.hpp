#pragma once
// Managed state: at most one value per exact type, registered once, looked up by
// that type. Mutex-guarded states are registered as shared handles
// (std::shared_ptr<common::Guarded<T>>) so a holder can keep a second reference.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "common/guarded.hpp"

namespace quorvy::framework {

template <class T>
using Shared = std::shared_ptr<common::Guarded<T>>;

template <class T, class... A>
Shared<T> make_shared_state(A&&... args) {
    return std::make_shared<common::Guarded<T>>(std::forward<A>(args)...);
}

class StateRegistry {
public:
    // False when a value of this exact type is already registered (the first stays).
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::move(value));
        return inserted;
    }

    // Constructs the value in place (for types that cannot move, such as ones
    // holding a mutex or an atomic).
    template <class T, class... A>
    bool emplace(A&&... args) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<A>(args)...);
        return inserted;
    }

    // The registered value of exactly type T, or null. The pointer stays valid
    // for the life of the registry: values are never removed or replaced.
    template <class T>
    T* try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return static_cast<T*>(it->second.get());
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorvy::framework
