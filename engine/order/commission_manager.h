#pragma once
// The commission of fills: what the order router books on every execution and what the
// simulated adaptors add to an opening order's money check. The rate is per ten thousand of
// the traded value.
//
//   algo::ICommissionManager* commission = router.getDefaultCommissionManager();
//   if (commission != nullptr) commission->calculate(order, fill);   // fill and order commission
//
// Managers are created by class name through kiv::ObjectFactoryMgr; the kit enters its own with
// registerCommissionManagers() (no static initialisers), which the router's set-up calls before
// it creates one. A manager takes no lock: calculate runs on the thread that handles the
// router's reports, estimate on the adaptor's, setRate on the back-test runner's during set-up.

#include <string>

#include "engine/order/order_wrapper.h"
#include "framework/event/object_factory_mgr.h"

namespace algo {

class ICommissionManager {
  public:
    virtual ~ICommissionManager() = default;
    // The router keeps a manager only when this returns true.
    virtual bool init() = 0;
    // Sets the fill's commission and adds it to the order's.
    virtual void calculate(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) = 0;
    // The commission a trade of that value would cost, rounded to 0.01.
    virtual double estimate(const std::string& strategyId, double value) = 0;
    // Sets the rate where the manager has one.
    virtual void setRate(double rate) = 0;
};

// Enters "SimpleCommissionManager" and "StrategyCommissionManager" (commission_managers.h) into
// their factory where the names are still free; idempotent, and a class a caller entered first
// under one of these names stays.
void registerCommissionManagers();

}  // namespace algo

KIV_DECLARE_OBJECT_FACTORY(algo::ICommissionManager)
