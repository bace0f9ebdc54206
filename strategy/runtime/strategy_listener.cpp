#include "strategy/runtime/strategy_listener.h"

#include <mutex>
#include <string>

namespace Tavrin {

namespace {

std::mutex& failureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& failureText() {
    static std::string text;
    return text;
}

void storeFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(failureMutex());
    failureText() = text;
}

}  // namespace

std::string StrategyListener::lastFailure() {
    std::lock_guard<std::mutex> lock(failureMutex());
    return failureText();
}

void StrategyListener::onEvent(const kiv::EventPtr& event) {
    kiv::RZ_RWLock::RLock guard(getLock());
    if (isTerminated()) return;
    // Nothing may reach the remote client's delivery thread: a failed push is kept as the
    // process's last failure.
    try {
        queue_->push(event);
    } catch (const std::exception& e) {
        storeFailure(e.what());
    } catch (...) {
        storeFailure("unknown exception while queuing a strategy event");
    }
}

// setTerminated takes the listener's lock exclusively: a delivery under way ends first.
void StrategyListener::terminate() { setTerminated(true); }

}  // namespace Tavrin
