#pragma once
// The order side of one engine resource as the resource registry creates it before the order
// flow is built: the order store (OrderManager), the validator chains (OrderValidator) and the
// order router (DownStreamManager). Each carries its resource name and holds nothing yet; the
// router's operations are virtual so that a test's double can stand in for it.

#include <cstdint>
#include <string>

#include "engine/base/res_interface.h"
#include "protocol/strategy_conf.h"
#include "protocol/trade_account.h"

namespace algo {

class OrderManager : public ResInterface {
  public:
    explicit OrderManager(const std::string& resName) : ResInterface(resName) {}

    // Drop a strategy's or an account's orders (the account reset); none are kept yet.
    virtual void resetStrategyOrder(const std::string& strategyId) { (void)strategyId; }
    virtual void resetAccountOrder(const std::string& accountId) { (void)accountId; }
};

// The validator chains start empty; its init builds them.
class OrderValidator : public ResInterface {
  public:
    explicit OrderValidator(const std::string& resName) : ResInterface(resName) {}
};

class DownStreamManager : public ResInterface {
  public:
    explicit DownStreamManager(const std::string& resName) : ResInterface(resName) {}

    // Hands the strategy's id and configuration to every trading adaptor; there is none yet.
    virtual void initAdaptorsForStrategy(const std::string& strategyId, const StrategyStaticConf& conf) {
        (void)strategyId;
        (void)conf;
    }
    // The trading channel's login and logout of a trade account; 0 (no channel to ask yet).
    virtual int32_t tryLogin(const TradeAccount& account, std::string& message) {
        (void)account;
        (void)message;
        return 0;
    }
    virtual int32_t tryLogOut(const TradeAccount& account, std::string& message) {
        (void)account;
        (void)message;
        return 0;
    }
};

}  // namespace algo
