#include "strategy/runtime/strategy_listener.h"

#include "strategy/runtime/strategy_proxy.h"

namespace Tavrin {

void StrategyListener::onEvent(const kiv::EventPtr& event) {
    kiv::RZ_RWLock::RLock guard(getLock());
    if (isTerminated()) return;
    if (const std::shared_ptr<StrategyProxy> proxy = proxy_.lock()) proxy->pushEvent(event);
}

// setTerminated takes the listener's lock exclusively: a delivery under way ends first.
void StrategyListener::terminate() { setTerminated(true); }

}  // namespace Tavrin
