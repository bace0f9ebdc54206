#pragma once
// The credit checks of an order: the order checks' credit rule and the test a simulated trading
// adaptor makes before it matches an order; and the texts of an order the log lines use.
//
//   int32_t code = algo::CreditChecker::checkAccountCredit(accountId, order);   // 0
//   if (algo::CreditChecker::checkOrderBeforeMarketOpen(order)) ...   // waits for the open
//   KIV_CLOG("logic", debug) << algo::orderSimpleText(order->order) << std::endl;
//
// checkOrderBeforeMarketOpen reads the process-wide reference data and calendar; it raises the
// calendar's MarketSessionException for a trading day without a session. Stateless, so any thread.

#include <cstdint>
#include <string>

#include "engine/order/order_wrapper.h"

namespace algo {

class CreditChecker {
  public:
    // True when the order was created before the open of its market on its trade date; false
    // after it and when the symbol has no reference data (two error lines).
    static bool checkOrderBeforeMarketOpen(const OrderWrapperPtr& order);
    // No credit check in a back-test: always 0, reads nothing.
    static int32_t checkAccountCredit(const std::string& accountId, const OrderWrapperPtr& order);
    // Leaves price as it is and returns 0.
    static int32_t getLastPrice(const std::string& symbol, int32_t tradeDate, double& price);
};

// "{" + the base order's fields joined by "|" + "}" + "|" + the order's own fields joined by "|".
std::string orderSimpleText(const Order& order);
// A copy of the order's message.
inline std::string orderMessage(const Order& order) { return order.message; }

}  // namespace algo
