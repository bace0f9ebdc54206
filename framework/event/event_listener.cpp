/*
 * Gives a subscriber its base behaviour: it is its own identity and ignores framed bytes unless a
 * subclass overrides this.
 */
#include "framework/event/event_listener.h"

namespace kiv {

IEventListener::IEventListener(const std::string& name, bool isRemote)
    : name_(name), isRemote_(isRemote) {}

IEventListener::~IEventListener() = default;

void IEventListener::onRemoteEvent(const std::string& /*bytes*/) {}

std::string IEventListener::getName() const {
    return name_;
}

IEventListener* IEventListener::getRealListener() {
    return this;
}

void IEventListener::setTerminated(bool terminated) {
    RZ_RWLock::WLock guard(lock_);
    // Pairs with the acquire load in isTerminated, which takes no lock.
    terminated_.store(terminated, std::memory_order_release);
}

}  // namespace kiv
