#pragma once
// The event-id to member-handler table of an event-driven component.
//
//   class OrderRouter : public kiv::ProcessEvent<OrderRouter> {
//       void onNewOrder(const kiv::EventPtr& event);
//   };
//   router.registerHandler(EN_NEW_ORDER, &OrderRouter::onNewOrder);   // at set-up
//   if (router.processEvent(event) != 0) ...                           // on delivery
//
// registerHandler takes the write side of the table's lock and inserts or replaces the id's
// entry. processEvent takes the read side only to find the handler and calls it after releasing
// the lock, so a handler may register further handlers and several delivery threads dispatch at
// once. Whatever the handler raises reaches the caller of processEvent.

#include <cstdint>
#include <map>

#include "framework/base/rz_rw_lock.h"
#include "framework/event/event.h"

namespace kiv {

template <typename Owner>
class ProcessEvent {
  public:
    using Handler = void (Owner::*)(const EventPtr& event);
    // What processEvent answers for an id without a handler.
    static constexpr int32_t kNoHandler = -10000;

    void registerHandler(int32_t eventId, Handler handler) {
        RZ_RWLock::WLock guard(handlerLock_);
        handlers_[eventId] = handler;
    }

    // 0 after the handler of the event's id ran; kNoHandler when the id has none.
    int32_t processEvent(const EventPtr& event) {
        const Handler handler = findHandler(event->getEName());
        if (handler == nullptr) return kNoHandler;
        (static_cast<Owner*>(this)->*handler)(event);
        return 0;
    }

    bool hasHandler(int32_t eventId) const { return findHandler(eventId) != nullptr; }

  protected:
    ProcessEvent() = default;
    ~ProcessEvent() = default;

  private:
    Handler findHandler(int32_t eventId) const {
        RZ_RWLock::RLock guard(handlerLock_);
        const auto found = handlers_.find(eventId);
        return found == handlers_.end() ? nullptr : found->second;
    }

    mutable RZ_RWLock handlerLock_;
    std::map<int32_t, Handler> handlers_;
};

}  // namespace kiv
