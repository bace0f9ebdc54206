/*
 * Keeps the process's open stores in a fixed array of slots guarded by one mutex. A slot is filled
 * by a successful open, shared out by getHandle and emptied by closeAll. Closing is also hooked to
 * the library's release and to process exit; whichever comes second finds the slots empty.
 */
#include "engine/store/kbar_rocks_manager.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/eno_codes.h"
#include "data/startup/data_parts.h"
#include "engine/base/engine_env.h"
#include "framework/log/rz_log.h"

namespace algo {

namespace {

std::atomic<bool> anyOpened{false};

// The library's release closes what is open (without creating the manager for it).
const bool closedAtRelease = [] {
    Tavrin::dataParts().closeStores = [] {
        if (anyOpened.load()) KBarRocksManager::getInstance()->closeAll();
    };
    return true;
}();

}  // namespace

int32_t KBarRocksManager::open(size_t slot, const std::string& path, const tsb::RocksConfig& options) {
    std::lock_guard<std::mutex> guard(mutex);
    // An occupied slot is refused rather than replaced; it can be opened again only after
    // closeAll.
    if (slot >= kSlots || handles[slot]) {
        ALGO_LOG_FAILURE("rocks slot refused|slot=" << slot << "|path=" << path);
        return Tavrin::ENO_PARAM_UNVALID;
    }
    auto handle = std::make_shared<tsb::RocksWrapper>("kbar" + std::to_string(slot));
    const int32_t rc = handle->open(path, options);
    if (rc != 0) {
        ALGO_LOG_FAILURE("rocks open failed|slot=" << slot << "|path=" << path << "|ret=" << rc << "|"
                                                   << handle->getLastError());
        return rc;
    }
    handles[slot] = std::move(handle);
    anyOpened = true;
    if (!exitHandlerSet) {
        exitHandlerSet = true;
        std::atexit(closeAllAtExit);
    }
    KIV_CLOG("logic", info) << "rocks open|slot=" << slot << "|path=" << path << std::endl;
    return 0;
}

void KBarRocksManager::closeAll() {
    std::array<tsb::RocksWrapperPtr, kSlots> closing;
    {
        // The lock covers only the swap, so getHandle is not held up while stores close. Callers
        // still holding a handle keep the object, but it is closed.
        std::lock_guard<std::mutex> guard(mutex);
        closing.swap(handles);
    }
    for (const tsb::RocksWrapperPtr& handle : closing) {
        if (handle) handle->close();
    }
}

tsb::RocksWrapperPtr KBarRocksManager::getHandle(size_t slot) const {
    std::lock_guard<std::mutex> guard(mutex);
    return slot < kSlots ? handles[slot] : nullptr;
}

void KBarRocksManager::closeAllAtExit() {
    // At exit the calling thread's thread_local objects are already destroyed; a new thread has
    // its own. The join makes exit wait for the closing.
    std::thread([] { getInstance()->closeAll(); }).join();
}

KBarRocksManager::~KBarRocksManager() {
    // Parked, not closed: see the header.
    static auto* const parked = new std::array<tsb::RocksWrapperPtr, kSlots>();
    std::lock_guard<std::mutex> guard(mutex);
    // The heap array is never deleted, so its references keep the wrappers' destructors from
    // running.
    parked->swap(handles);
}

}  // namespace algo
