#pragma once
// The interface of every event subscriber, and the listener sets of the hub.
//
// A listener's identity is the pointer its getRealListener returns: the listener itself, or,
// for a wrapper that stands for another listener (the channel wrapper), the wrapped one. Every
// listener set compares, orders and hashes handles by identity alone, so a wrapper and the
// listener it wraps are the same member and the first handle inserted stays.

#include <atomic>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_rw_lock.h"
#include "framework/event/event.h"

namespace kiv {

class IEventListener : public RZ_HandleBase {
  public:
    // isRemote: the listener stands for a remote client session and receives framed bytes.
    IEventListener(const std::string& name, bool isRemote);
    ~IEventListener() override;

    IEventListener(const IEventListener&) = delete;
    IEventListener& operator=(const IEventListener&) = delete;

    // Delivery to a remote listener: the event framed once per publish. Nothing here.
    virtual void onRemoteEvent(const std::string& bytes);
    // Delivery to a local listener. May run on several threads at once.
    virtual void onEvent(const EventPtr& event) = 0;
    virtual std::string getName() const;
    virtual IEventListener* getRealListener();

    bool isRemote() const noexcept { return isRemote_; }

    // Stops further deliveries: an owner marks the listener, then unsubscribes it. A publish
    // that tested the flag before it was set still delivers its event.
    void setTerminated(bool terminated);
    bool isTerminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
    // Guards the flag for owners that change it together with their own state.
    RZ_RWLock& getLock() noexcept { return lock_; }

  private:
    const std::string name_;
    const bool isRemote_;
    // Read on every delivery; atomic so that a reader needs no lock round trip.
    std::atomic<bool> terminated_{false};
    RZ_RWLock lock_;
};

using IEventListenerPtr = RZ_AutoPtr<IEventListener>;

// The identity of a handle; the null-handle exception for an empty one.
inline IEventListener* listenerIdentity(const IEventListenerPtr& listener) {
    return listener->getRealListener();
}

struct ListenerIdentityHash {
    size_t operator()(const IEventListenerPtr& listener) const {
        return std::hash<IEventListener*>()(listenerIdentity(listener));
    }
};

struct ListenerIdentityEqual {
    bool operator()(const IEventListenerPtr& a, const IEventListenerPtr& b) const {
        return listenerIdentity(a) == listenerIdentity(b);
    }
};

struct ListenerIdentityLess {
    bool operator()(const IEventListenerPtr& a, const IEventListenerPtr& b) const {
        return std::less<IEventListener*>()(listenerIdentity(a), listenerIdentity(b));
    }
};

using ListenerHashSet =
    std::unordered_set<IEventListenerPtr, ListenerIdentityHash, ListenerIdentityEqual>;
using ListenerSet = std::set<IEventListenerPtr, ListenerIdentityLess>;

}  // namespace kiv
