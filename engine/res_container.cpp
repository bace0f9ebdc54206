// Where the engine's components are wired together: a resource's record creates one of each for
// its name. It sits above every component folder, so the registry in engine/res/ needs none of
// them.

#include "engine/account/user_account_manager.h"
#include "engine/account_peers.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/matching/back_test_adaptor.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/position/position_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/replay/file_manager.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/id_gen_ex.h"
#include "engine/res/res_manager.h"
#include "engine/store/kbar_rocks_manager.h"
#include "engine/strategy/strategy_manager.h"
#include "engine/utils/ex_factor_util.h"

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_LEAK_CHECKED 1
#endif
#endif
#if defined(TAVRIN_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace algo {

namespace {

// Components live until the process ends, whoever still holds them then: the registry frees
// only its records at exit. Told to the leak checker, so that it reports real leaks only.
template <typename Component>
Component* forProcessLife(Component* component) {
#if defined(TAVRIN_LEAK_CHECKED)
    __lsan_ignore_object(component);
#endif
    return component;
}

// The order manager's lookups, made through the registry at each call, so that a component a
// test swaps into the record is the one asked.
OrderManager::Wiring orderManagerWiring(const std::string& resName) {
    OrderManager::Wiring wiring;
    wiring.accounts.toAccountId = [resName](const std::string& userId, const std::string& symbol,
                                            std::string& accountId) {
        return ResManager::getInstance()->getUserAccountManager(resName)->toAccountId(userId, symbol, accountId);
    };
    wiring.accounts.ownerOf = [resName](const std::string& accountId) {
        AccountWrapperPtr account;
        const int32_t code = ResManager::getInstance()->getUserAccountManager(resName)->queryAccount(accountId, account);
        return code == 0 && account ? account->account.userId : std::string();
    };
    wiring.router = [resName] { return ResManager::getInstance()->getDownStreamManager(resName); };
    return wiring;
}

// The order router's and checks' collaborators, looked up at each call like the order manager's.
OrderServices orderServices(const std::string& resName) {
    OrderServices services;
    services.orders = [resName]() -> OrderKeeper* { return ResManager::getInstance()->getOrderManager(resName); };
    services.validator = [resName] { return ResManager::getInstance()->getOrderValidator(resName); };
    services.overallPosition = [resName](const std::string& accountId, const std::string& symbol,
                                         const std::string& tradeAccount) {
        return ResManager::getInstance()->getPositionManager(resName)->getOverallPosition(accountId, symbol,
                                                                                          tradeAccount);
    };
    services.updateAccountDynamicOnOrder = [resName](const std::string& accountId) {
        ResManager::getInstance()->getPositionManager(resName)->updateAccountDynamicOnOrder(accountId);
    };
    services.toAccountId = [resName](const std::string& userId, const std::string& symbol, std::string& accountId) {
        return ResManager::getInstance()->getUserAccountManager(resName)->toAccountId(userId, symbol, accountId);
    };
    services.accountIdsOfUser = [resName](const std::string& userId) {
        std::vector<std::string> ids;
        for (const Account& account : ResManager::getInstance()->getUserAccountManager(resName)->getAccountsByUser(userId)) {
            ids.push_back(account.id);
        }
        return ids;
    };
    services.strategyUserOf = [resName](const std::string& strategyId, std::string& userId) {
        return ResManager::getInstance()->getStrategyManager(resName)->getStrategyUserId(strategyId, userId);
    };
    return services;
}

// The engine's process-wide services, which strategy code on a channel thread may reach (a
// terminate callback reading reference data, say). Created while the registry is being made,
// they are destroyed after its exit step, which waits for the channel threads; made later, they
// would go first.
void createReachableServicesFirst() {
    static const bool created = [] {
        GlobalConfig::getInstance();
        IdGenEx::getInstance();
        RefDataManager::getInstance();
        MarketSessionManager::getInstance();
        ExFactorUtil::getInstance();
        KBarRocksManager::getInstance();
        FileManager::getInstance();
        return true;
    }();
    (void)created;
}

}  // namespace

ResContainer::ResContainer(const std::string& resName, kiv::RemoteSessionServer* server)
    : resName(resName),
      remoteSessionServer(server),
      userAccountManager(forProcessLife(new UserAccountManager(resName))),
      marketDataManager(forProcessLife(new MarketDataManager(resName))),
      orderManager(forProcessLife(new OrderManager(resName, orderManagerWiring(resName)))),
      positionManager(forProcessLife(new PositionManager(resName))),
      strategyManager(forProcessLife(new StrategyManager(resName))),
      orderValidator(forProcessLife(new OrderValidator(resName, orderServices(resName)))),
      downStreamManager(forProcessLife(new DownStreamManager(resName, orderServices(resName)))),
      clock(forProcessLife(new Clock(Clock::kRealTime, 0))) {
    createReachableServicesFirst();
    installResourceAccountPeers();
    // The router creates its back-test adaptors by class name during its set-up, after this.
    registerBackTestMatchingAdaptors();
}

}  // namespace algo
