/*
 * Holds the process-wide maker of execution managers behind a mutex; the test for one and the
 * making of a manager both work on a copy, so replacing the maker does not disturb a call under
 * way.
 */
#include "engine/execution/execution_manager.h"

#include <mutex>

namespace algo {
namespace {

std::mutex makerLock;
// Call with makerLock held: the reference leads to the shared maker itself.
ExecutionManagerMaker& installedMaker() {
    static ExecutionManagerMaker maker;
    return maker;
}

ExecutionManagerMaker currentMaker() {
    std::lock_guard<std::mutex> guard(makerLock);
    return installedMaker();
}

}  // namespace

void setExecutionManagerMaker(ExecutionManagerMaker maker) {
    std::lock_guard<std::mutex> guard(makerLock);
    installedMaker() = std::move(maker);
}

bool hasExecutionManagerMaker() { return static_cast<bool>(currentMaker()); }

IExecutionManager* makeExecutionManager(DownStreamManager* downStream) {
    const ExecutionManagerMaker maker = currentMaker();
    return maker ? maker(downStream) : nullptr;
}

}  // namespace algo
