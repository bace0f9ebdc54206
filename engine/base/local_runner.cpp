#include "engine/base/local_runner.h"

#include <mutex>

namespace algo {

namespace {

struct FactorySlot {
    std::mutex mutex;
    LocalRunnerFactory factory;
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

std::shared_ptr<ILocalRunner> makeLocalRunner() {
    LocalRunnerFactory factory;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        factory = slot().factory;
    }
    return factory ? factory() : nullptr;
}

}  // namespace algo
