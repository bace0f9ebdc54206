#pragma once
// The strategy side's wiring into the module registry.
//
// StrategyApi::init installs a factory of StrategyProxyCPlus in the registry's table of parts
// before the strategy start-up and sets the registry's own StrategyApi object, the one every
// analyzer callback receives. Tests start a strategy over an in-process strategy service by
// setting strategyServiceClientFactory before init.

#include <memory>

#include "data/startup/global_registry.h"
#include "strategy/api/strategy_proxy_cplus.h"

namespace Tavrin {

// The client to the strategy service the registry's proxy is made with; empty: the remote
// event client. Set before init, from one thread.
StrategyProxy::ClientFactory& strategyServiceClientFactory();

// A C++ strategy proxy wired to the registry's configuration and data API.
std::shared_ptr<StrategyProxyCPlus> makeRegistryStrategyProxy(GlobalRegistry& registry);

}  // namespace Tavrin
