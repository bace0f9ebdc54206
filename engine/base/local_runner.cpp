/*
 * Keeps one factory and one wrapper for the whole process behind a mutex: the setters replace
 * them, and makeLocalRunner copies both out and builds each runner from the copies.
 */
#include "engine/base/local_runner.h"

#include <mutex>

namespace algo {

namespace {

struct FactorySlot {
    std::mutex mutex;
    LocalRunnerFactory factory;
    LocalRunnerWrapper wrapper;
};

FactorySlot& slot() {
    static FactorySlot* const instance = new FactorySlot;  // kept for the process's life
    return *instance;
}

}  // namespace

void setLocalRunnerFactory(LocalRunnerFactory factory) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().factory = std::move(factory);
}

void setLocalRunnerWrapper(LocalRunnerWrapper wrapper) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().wrapper = std::move(wrapper);
}

std::shared_ptr<ILocalRunner> makeLocalRunner() {
    LocalRunnerFactory factory;
    LocalRunnerWrapper wrapper;
    {
        // The lock covers only the copying, so a factory or wrapper that itself calls a setter
        // does not deadlock.
        std::lock_guard<std::mutex> lock(slot().mutex);
        factory = slot().factory;
        wrapper = slot().wrapper;
    }
    std::shared_ptr<ILocalRunner> runner = factory ? factory() : nullptr;
    // A null runner is never handed to the wrapper.
    return runner && wrapper ? wrapper(std::move(runner)) : runner;
}

}  // namespace algo
