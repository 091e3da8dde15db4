#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace merrowtalk::shell {

// Shared objects registered once by type. Each object guards itself; the container only hands
// out shared references.
class StateContainer {
public:
    // Registers `value` for T; answers false (and keeps the first) when T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
            .second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::type_index(typeid(T)));
        return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    void clear() {
        std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

} // namespace merrowtalk::shell
