#pragma once
// Registries that hand out one object per name, created by the first caller: lookups of names
// already there share the read lock; creation looks again under the write lock, so at most one
// object is ever made per name, and makes it while holding that lock.

#include "framework/base/rz_rw_lock.h"

namespace kiv {

template <typename Map, typename Make>
typename Map::mapped_type findOrCreate(const RZ_RWLock& lock, Map& map,
                                       const typename Map::key_type& key, Make make) {
    {
        RZ_RWLock::RLock guard(lock);
        auto found = map.find(key);
        if (found != map.end()) return found->second;
    }
    RZ_RWLock::WLock guard(lock);
    auto found = map.find(key);
    if (found != map.end()) return found->second;
    return map.emplace(key, make()).first->second;
}

}  // namespace kiv
