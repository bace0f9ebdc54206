#pragma once
// The event hub of one named resource ("res-global" in a local back-test), created and kept by
// kiv::EventManager. The engine's components publish through it and subscribe on its named
// channels; it owns the resource's event timer. Its remote side sends events to the listeners
// that stand for remote client sessions.

#include <string>

#include "framework/event/event_subscription.h"

namespace kiv {

class RemoteSessionServer : public EventSubscription {
  public:
    // The hub with its timer, whose thread starts here.
    explicit RemoteSessionServer(const std::string& name);
    // Stops the timer and the channels before the server's own parts go.
    ~RemoteSessionServer() override;

    // Publishes to the remote listeners: sendEvent(event, true, false, "").
    void sendRemoteEvent(const EventPtr& event) override;
};

}  // namespace kiv
