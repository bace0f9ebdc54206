#pragma once
// The process-wide holder of the local bar and quote store's databases, from which stores are
// made: slot 0 holds the bars and "t_ceilfloor", slot 2 the "t_tick_" tables; slots 1, 3 and 4
// are kept for other stores.
//
//   auto* manager = algo::KBarRocksManager::getInstance();
//   manager->open(0, dir + "/bars", tsb::RocksConfig());
//   algo::KBarRocksProxy store(manager->getHandle(0), true);
//   ...
//   manager->closeAll();          // Tavrin::release does it, before RocksDB's own statics go
//
// One mutex guards the slots; a handle handed out stays usable by its holder after closeAll
// (the database refuses new operations and goes with its last user).
//
// Process exit: the first successful open registers an exit handler (after RocksDB's own
// statics exist, so it runs before they go) that closes every slot on a thread of its own,
// since the store's lock keeps per-thread state that the exiting thread has already destroyed.
// The manager's destructor leaves any database still held untouched: by then RocksDB may be
// gone, and every acknowledged write is already in the write-ahead log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/base/rz_singleton.h"
#include "store/rocks_config.h"
#include "store/rocks_wrapper.h"

namespace algo {

class KBarRocksManager : public kiv::RZ_Singleton<KBarRocksManager, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    static constexpr size_t kSlots = 5;
    static constexpr size_t kBarSlot = 0;
    static constexpr size_t kTickSlot = 2;

    // Opens (or creates) the database at `path` into an empty slot. 0, 14 for a slot out of
    // range or already open, or the store's open code; each failure is logged.
    int32_t open(size_t slot, const std::string& path, const tsb::RocksConfig& options);
    // Closes and empties every slot; harmless twice.
    void closeAll();
    // The slot's handle, or null (also for a slot out of range).
    tsb::RocksWrapperPtr getHandle(size_t slot) const;
    tsb::RocksWrapperPtr getKBarStore() const { return getHandle(kBarSlot); }
    tsb::RocksWrapperPtr getTickStore() const { return getHandle(kTickSlot); }

    ~KBarRocksManager() override;

  private:
    friend class kiv::CreateUsingNew<KBarRocksManager>;
    KBarRocksManager() = default;

    static void closeAllAtExit();

    mutable std::mutex mutex;
    bool exitHandlerSet = false;                       // mutex
    std::array<tsb::RocksWrapperPtr, kSlots> handles;  // mutex
};

}  // namespace algo
