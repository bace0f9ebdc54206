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
// Bumped after each store of the run-mode source: a thread keeps the source it last loaded until
// then, as the engine asks the run mode several times per event and loading the shared slot
// takes a lock and a reference count.
std::atomic<uint64_t> runModeGeneration{1};

struct KeptRunModeSource {
    uint64_t generation = 0;
    std::shared_ptr<const RunModeSource> source;
};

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
    runModeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

int32_t runMode() {
    thread_local KeptRunModeSource kept;
    const uint64_t generation = runModeGeneration.load(std::memory_order_acquire);
    if (kept.generation != generation) {
        kept.source = runModeSlot().load();
        kept.generation = generation;
    }
    return kept.source ? (*kept.source)() : 0;
}

}  // namespace algo
