#pragma once
// The strategy service's deliveries into the strategy queue ("SignalListener"). Holds the proxy
// weakly: an event that arrives after the proxy is gone, or after terminate, is dropped. Runs on
// the remote client's delivery threads; terminate takes the listener's lock exclusively and a
// delivery shares it, so no push starts after terminate returns.

#include <memory>
#include <string>

#include "framework/event/event_listener.h"

namespace Tavrin {

class StrategyProxy;

class StrategyListener : public kiv::IEventListener {
  public:
    explicit StrategyListener(std::weak_ptr<StrategyProxy> proxy)
        : kiv::IEventListener("SignalListener", false), proxy_(std::move(proxy)) {}
    void onEvent(const kiv::EventPtr& event) override;
    void terminate();
    // What the latest failed push raised (empty when none did): nothing reaches the client's
    // thread.
    static std::string lastFailure();

  private:
    std::weak_ptr<StrategyProxy> proxy_;
};

using StrategyListenerPtr = kiv::RZ_AutoPtr<StrategyListener>;

}  // namespace Tavrin
