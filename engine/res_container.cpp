// Where the engine's components are wired together: a resource's record creates one of each for
// its name. It sits above every component folder, so the registry in engine/res/ needs none of
// them.

#include "engine/account/user_account_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_keeper.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_manager.h"

namespace algo {

ResContainer::ResContainer(const std::string& resName, kiv::RemoteSessionServer* server)
    : resName(resName),
      remoteSessionServer(server),
      userAccountManager(new UserAccountManager(resName)),
      marketDataManager(new MarketDataManager(resName)),
      orderManager(new OrderManager(resName)),
      positionManager(new PositionManager(resName)),
      strategyManager(new StrategyManager(resName)),
      orderValidator(new OrderValidator(resName)),
      downStreamManager(new DownStreamManager(resName)),
      clock(new Clock(Clock::kRealTime, 0)) {}

}  // namespace algo
