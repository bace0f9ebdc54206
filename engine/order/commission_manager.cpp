/*
 * Turns the traded value of a fill into commission, with the rate taken either from one stored
 * number or from the configuration of the order's strategy. Booking and estimating share one
 * formula each, so the two managers differ only in where the rate comes from. The strategy rate is
 * fetched again on every call through a process-wide lookup guarded by a mutex; until one is
 * installed, strategy orders are charged 0 and an error is logged.
 */
#include "engine/order/commission_manager.h"

#include <cmath>
#include <mutex>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/order/commission_managers.h"
#include "engine/utils/asset_util.h"
#include "framework/log/rz_log.h"

KIV_DEFINE_OBJECT_FACTORY(algo::ICommissionManager)

namespace algo {

namespace {

constexpr const char* kGlobalRes = "res-global";

// Per ten thousand of the value, rounded to 0.01 (halves away from zero).
double estimateAt(double rate, double value) { return std::round(value * rate / 100) / 100; }

// Books the fill's commission on the fill and on its order; returns the traded value.
void charge(const char* manager, double rate, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) {
    const BaseOrder& fill = execution->execution.baseOrder;
    const double value = AssetUtil::calculateContractValue(fill.symbol, fill.qty, fill.price);
    const double commission = value * rate / 10000;
    // Booked unrounded, unlike the estimate: 12,345 at rate 3 books 3.7035. The fill's figure is
    // overwritten but the order's accumulates, so each fill must pass here once; a second pass
    // would count it twice on the order.
    execution->execution.baseOrder.commission = commission;
    order->order.baseOrder.commission += commission;
    KIV_CLOG("logic", debug) << manager << ", commission = " << commission << "|rate= " << rate << "|Pnl =" << value
                             << std::endl;
}

std::mutex& lookupMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hold lookupMutex() while using the returned reference. Being a function-local static, the lookup
// is built on first use, whatever the order of static initialisation.
StrategyCommissionManager::StrategyInfoLookup& installedLookup() {
    static StrategyCommissionManager::StrategyInfoLookup lookup;
    return lookup;
}

void registerIfAbsent(const char* name, kiv::ObjectFactoryMgr<ICommissionManager>::Creator creator) {
    auto* factory = kiv::ObjectFactoryMgr<ICommissionManager>::getInstance();
    if (!factory->isRegistered(name)) factory->registerCreator(name, std::move(creator));
}

}  // namespace

// A name already present keeps its creator, so calling this again, or after a caller entered
// its own class under one of these names, changes nothing.
void registerCommissionManagers() {
    registerIfAbsent("SimpleCommissionManager", [] { return new SimpleCommissionManager; });
    registerIfAbsent("StrategyCommissionManager", [] { return new StrategyCommissionManager; });
}

void SimpleCommissionManager::calculate(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) {
    charge("SimpleCommissionManager", rate, order, execution);
}

double SimpleCommissionManager::estimate(const std::string&, double value) { return estimateAt(rate, value); }

// A NaN rate (a commission nobody configured) would make every estimate NaN and refuse every
// opening order for want of cash: the manager keeps the rate it has.
void SimpleCommissionManager::setRate(double value) {
    if (!Tavrin::isCommissionRate(value)) {
        KIV_CLOG("logic", error) << "SimpleCommissionManager, rate " << value
                                 << " refused (a finite rate of 0 or more is needed), keeps " << rate << std::endl;
        return;
    }
    rate = value;
}

// Replaces any earlier lookup; an empty function makes every strategy unknown again. A call that
// has already taken its copy still finishes with the previous one.
void StrategyCommissionManager::setStrategyInfoLookup(StrategyInfoLookup lookup) {
    std::lock_guard<std::mutex> guard(lookupMutex());
    installedLookup() = std::move(lookup);
}

// When no rate is found the fill is still booked, with a commission of 0.
void StrategyCommissionManager::calculate(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) {
    charge("StrategyCommissionManager", getStrategyCommissionRate(order), order, execution);
}

double StrategyCommissionManager::estimate(const std::string& strategyId, double value) {
    return estimateAt(getRate(strategyId), value);
}

double StrategyCommissionManager::getRate(const std::string& strategyId) const {
    double rate = 0;
    const int32_t code = lookupRate(strategyId, rate);
    // An unknown strategy costs 0, whereas a strategy found with an unusable rate is charged the
    // rate in force below.
    if (code != 0) {
        logLookupFailure(strategyId, "id = " + strategyId + "|msg = " + Tavrin::eno_message(code));
        return 0;
    }
    if (Tavrin::isCommissionRate(rate)) return rate;
    const double inForce = Tavrin::commissionRateInForce(rate);
    KIV_CLOG("logic", error) << "StrategyCommissionManager, rate " << rate << " of strategy " << strategyId
                             << " refused (a finite rate of 0 or more is needed), charges " << inForce << std::endl;
    return inForce;
}

double StrategyCommissionManager::getStrategyCommissionRate(const OrderWrapperPtr& order) const {
    const std::string& strategyId = order->order.baseOrder.strategyId;
    // An empty id is never passed to the lookup; it gets its own error text.
    if (!strategyId.empty()) return getRate(strategyId);
    logLookupFailure(strategyId, "strategyId is empty!!");
    return 0;
}

void StrategyCommissionManager::logLookupFailure(const std::string& strategyId, const std::string& reason) {
    KIV_CLOG("logic", error) << strategyId << "|get strategy info failed!" << reason << std::endl;
    KIV_CLOG("error", any) << strategyId << "|get strategy info failed!" << reason << std::endl;
}

int32_t StrategyCommissionManager::lookupRate(const std::string& strategyId, double& rate) const {
    StrategyInfoLookup lookup;
    {
        // Only the copy is made under the lock. The lookup runs after release, so it can take its
        // own locks or install another lookup without deadlocking on this mutex.
        std::lock_guard<std::mutex> guard(lookupMutex());
        lookup = installedLookup();
    }
    StrategyInfo info;
    const int32_t code = lookup ? lookup(kGlobalRes, strategyId, info) : Tavrin::ENO_STRATEGY_NOT_EXISTS;
    // On an error code whatever the lookup left in info is ignored.
    rate = code == 0 ? info.staticConf.commission : 0;
    return code;
}

}  // namespace algo
