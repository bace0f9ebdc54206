/*
 * Connects the account service to the strategy, order, position, downstream and market-data
 * managers of a resource. Each call passes a resource name, which is looked up in the registry at
 * that moment, and the matching manager does the work; results, codes and output arguments pass
 * through unchanged. No manager pointer is kept between calls, so a component replaced in a
 * resource's record is used from the next call on. The installer must run before the account
 * service can reach these managers through its peers.
 */
#include "engine/account_peers.h"

#include "engine/account/account_peers.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_manager.h"

namespace algo {

namespace {

ResManager& registry() { return *ResManager::getInstance(); }

// Has no fields, so one object serves all resources; resName alone decides whose managers a call
// reaches.
class ResourceAccountPeers : public AccountPeers {
  public:
    void getStrategyIdsByAccount(const std::string& resName, const std::string& accountId,
                                 std::set<std::string>& out) override {
        registry().getStrategyManager(resName)->getStrategyIdsByAccountId(accountId, out);
    }
    bool resetAccountStrategy(const std::string& resName, const std::string& accountId) override {
        return registry().getStrategyManager(resName)->resetAccountStrategy(accountId);
    }
    bool getStrategyUserId(const std::string& resName, const std::string& strategyId, std::string& userId) override {
        return registry().getStrategyManager(resName)->getStrategyUserId(strategyId, userId);
    }
    void resetStrategyOrder(const std::string& resName, const std::string& strategyId,
                            const std::string& userId) override {
        registry().getOrderManager(resName)->resetStrategyOrder(strategyId, userId);
    }
    void resetAccountOrder(const std::string& resName, const std::string& accountId) override {
        registry().getOrderManager(resName)->resetAccountOrder(accountId);
    }
    void clearAccountPosition(const std::string& resName, const std::string& accountId) override {
        registry().getPositionManager(resName)->clearAccountPosition(accountId);
    }
    // The returned code and the text in message are both the downstream manager's; nothing is
    // translated here.
    int32_t tryLogin(const std::string& resName, const TradeAccount& account, std::string& message) override {
        return registry().getDownStreamManager(resName)->tryLogin(account, message);
    }
    int32_t tryLogOut(const std::string& resName, const TradeAccount& account, std::string& message) override {
        return registry().getDownStreamManager(resName)->tryLogOut(account, message);
    }
    bool getQuoteLast(const std::string& resName, const std::string& symbol, Quote& out, bool subscribe) override {
        return registry().getMarketDataManager(resName)->getQuoteLast(symbol, out, subscribe);
    }
};

}  // namespace

void installResourceAccountPeers() {
    // The static is built once, even under concurrent first calls, and outlives this function, so
    // the stored pointer stays valid; repeated calls store the same address.
    static ResourceAccountPeers peers;
    setAccountPeers(&peers);
}

}  // namespace algo
