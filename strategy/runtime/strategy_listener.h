#pragma once
// The strategy service's deliveries into the strategy queue ("SignalListener"). An event that
// arrives after terminate is dropped. Runs on the remote client's delivery threads, which may
// keep the listener after its proxy is gone: the listener shares the queue, so a delivery never
// reaches a released one. Deliveries push through the listener's gate of the queue, which
// terminate closes under the queue's lock: once terminate returns, no delivery is queued, and a
// delivery takes no lock besides the queue's own.

#include <memory>
#include <string>

#include "framework/event/event_listener.h"
#include "strategy/runtime/event_queue.h"

namespace Tavrin {

class StrategyListener : public kiv::IEventListener {
  public:
    explicit StrategyListener(std::shared_ptr<EventQueue> queue)
        : kiv::IEventListener("SignalListener", false), queue_(std::move(queue)) {}
    void onEvent(const kiv::EventPtr& event) override;
    void terminate();
    // What the latest failed push raised (empty when none did): nothing reaches the client's
    // thread.
    static std::string lastFailure();

  private:
    const std::shared_ptr<EventQueue> queue_;
    EventQueue::Gate gate_;
};

using StrategyListenerPtr = kiv::RZ_AutoPtr<StrategyListener>;

}  // namespace Tavrin
