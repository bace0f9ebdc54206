#include "engine/base/engine_env.h"

#include <atomic>
#include <memory>

#include "framework/event/event_manager.h"

namespace algo {

namespace {

// Constant-initialised, so a lookup during another component's start-up finds them.
std::atomic<std::shared_ptr<const SessionServerLookup>>& lookupSlot() {
    static std::atomic<std::shared_ptr<const SessionServerLookup>> slot;
    return slot;
}

std::atomic<std::shared_ptr<const RunModeSource>>& runModeSlot() {
    static std::atomic<std::shared_ptr<const RunModeSource>> slot;
    return slot;
}

std::atomic<uint64_t> lookupGeneration{0};

}  // namespace

void setSessionServerLookup(SessionServerLookup lookup) {
    lookupSlot().store(lookup ? std::make_shared<const SessionServerLookup>(std::move(lookup)) : nullptr);
    lookupGeneration.fetch_add(1, std::memory_order_acq_rel);
}

kiv::EventSubscription* getRemoteSessionServer(const std::string& resName) {
    const std::shared_ptr<const SessionServerLookup> lookup = lookupSlot().load();
    if (lookup) return (*lookup)(resName);
    return kiv::EventManager::getInstance()->getSessionServer(resName);
}

uint64_t sessionServerLookupGeneration() noexcept { return lookupGeneration.load(std::memory_order_acquire); }

void setRunModeSource(RunModeSource source) {
    runModeSlot().store(source ? std::make_shared<const RunModeSource>(std::move(source)) : nullptr);
}

int32_t runMode() {
    const std::shared_ptr<const RunModeSource> source = runModeSlot().load();
    return source ? (*source)() : 0;
}

}  // namespace algo
