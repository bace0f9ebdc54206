#pragma once
// The strategy side's wiring into the module registry.
//
// StrategyApi::init installs a factory of StrategyProxyCPlus in the registry's table of parts
// before the strategy start-up and sets the registry's own StrategyApi object, the one every
// analyzer callback receives. Tests start a strategy over an in-process strategy service by
// setting strategyServiceClientFactory before init.

#include <atomic>
#include <memory>

#include "data/startup/global_registry.h"
#include "strategy/api/strategy_proxy_cplus.h"

namespace Tavrin {

// The client to the strategy service the registry's proxy is made with; empty: the remote
// event client. Set before init, from one thread.
StrategyProxy::ClientFactory& strategyServiceClientFactory();

// The local back-test's runner factory for the strategy runtime, with the loader of the engine's
// reference data; idempotent.
void installLocalBackTestRunner();

// The analyzer registered before init made a proxy (the order a strategy program uses); the
// proxy that start-up makes takes it over and clears it, so no later start sees a freed one.
// reg_analyzer and init run on the strategy program's thread.
std::atomic<StrategyAnalyzer*>& pendingAnalyzer();

// A C++ strategy proxy wired to the registry's configuration and data API, with the pending
// analyzer registered.
std::shared_ptr<StrategyProxyCPlus> makeRegistryStrategyProxy(GlobalRegistry& registry);

}  // namespace Tavrin
