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
    if (isTerminated()) return;
    // Nothing may reach the remote client's delivery thread: a failed push is kept as the
    // process's last failure.
    try {
        queue_->push(event, gate_);
    } catch (const std::exception& e) {
        storeFailure(e.what());
    } catch (...) {
        storeFailure("unknown exception while queuing a strategy event");
    }
}

// The gate first: a delivery that passed the flag's test before it was set is refused by the
// queue.
void StrategyListener::terminate() {
    queue_->close(gate_);
    setTerminated(true);
}

}  // namespace Tavrin
