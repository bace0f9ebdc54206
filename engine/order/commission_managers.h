#pragma once
// The kit's two commission managers: one rate for every fill (the local back-test's, kept by
// the router under "backtest"), or the rate configured for each order's strategy.
//
//   algo::registerCommissionManagers();
//   std::unique_ptr<algo::ICommissionManager> simple(
//       kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->createObject("SimpleCommissionManager"));
//   simple->setRate(3);                       // per ten thousand: 1,000,000 traded costs 300
//
// Neither takes a lock (see ICommissionManager); the simple manager's rate is written only by
// setRate during the back-test's set-up, which takes only a finite rate of 0 or more.

#include <functional>
#include <string>

#include "common/commission_rate.h"
#include "engine/order/commission_manager.h"
#include "protocol/strategy_state.h"

namespace algo {

class SimpleCommissionManager : public ICommissionManager {
  public:
    bool init() override { return true; }
    void calculate(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) override;
    double estimate(const std::string& strategyId, double value) override;
    // Any rate but a finite one of 0 or more is logged and leaves the rate as it is.
    void setRate(double value) override;
    double getRate() const { return rate; }

  private:
    double rate = Tavrin::kDefaultCommissionRate;
};

// Charges each order at the `commission` of its strategy's static configuration, looked up in
// the strategy keeper of "res-global". Nothing in this kit fills that keeper, and a local
// back-test's strategies live in the back-test's own resource, so there every rate is 0: the
// manager is kept for configurations that name it.
class StrategyCommissionManager : public ICommissionManager {
  public:
    // How a strategy's configuration is found: (resource, strategy id, out) -> 0 or an error
    // code. The strategy layer installs it; until then every strategy is unknown (300).
    using StrategyInfoLookup = std::function<int32_t(const std::string&, const std::string&, StrategyInfo&)>;
    static void setStrategyInfoLookup(StrategyInfoLookup lookup);

    bool init() override { return true; }
    void calculate(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) override;
    double estimate(const std::string& strategyId, double value) override;
    void setRate(double) override {}

    // The strategy's rate; 0, with an error line, when it cannot be found. A configured rate
    // the one rule of common/commission_rate.h refuses (NaN, negative, infinite) is logged and
    // replaced as the simple manager's is: the default rate is charged.
    double getRate(const std::string& strategyId) const;
    double getStrategyCommissionRate(const OrderWrapperPtr& order) const;

  private:
    // The error line, on the logic and the error log, of a strategy whose rate cannot be found.
    static void logLookupFailure(const std::string& strategyId, const std::string& reason);
    // 0 and the strategy's rate, or the lookup's error code and 0.
    int32_t lookupRate(const std::string& strategyId, double& rate) const;
};

}  // namespace algo
