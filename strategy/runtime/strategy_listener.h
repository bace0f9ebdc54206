#pragma once
// The strategy service's deliveries into the strategy queue ("SignalListener"). An event that
// arrives after terminate is dropped. Runs on the remote client's delivery threads; terminate
// takes the listener's lock exclusively and a delivery shares it, so no push starts after
// terminate returns. The queue is borrowed: its proxy terminates every listener it made before
// the queue goes (on stop, on a new client, in its destructor), so a delivery that passed the
// check pushes into a live queue without taking a hold on the proxy.

#include <string>

#include "framework/event/event_listener.h"
#include "strategy/runtime/event_queue.h"

namespace Tavrin {

class StrategyListener : public kiv::IEventListener {
  public:
    explicit StrategyListener(EventQueue& queue) : kiv::IEventListener("SignalListener", false), queue_(&queue) {}
    void onEvent(const kiv::EventPtr& event) override;
    void terminate();
    // What the latest failed push raised (empty when none did): nothing reaches the client's
    // thread.
    static std::string lastFailure();

  private:
    EventQueue* const queue_;
};

using StrategyListenerPtr = kiv::RZ_AutoPtr<StrategyListener>;

}  // namespace Tavrin
