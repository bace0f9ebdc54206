#pragma once
// The credit check of an opening order against its account. This is the check as it stands
// before simulated matching lands: every order passes and the last price is left as given.
//
//   int32_t code = algo::CreditChecker::checkAccountCredit(accountId, order);   // 0

#include <cstdint>
#include <string>

#include "engine/order/order_wrapper.h"

namespace algo {

class CreditChecker {
  public:
    // 0: the account may carry the order.
    static int32_t checkAccountCredit(const std::string& accountId, const OrderWrapperPtr& order);
    // 0; the price is left unchanged.
    static int32_t getLastPrice(const std::string& symbol, int32_t tradeDate, double& price);
};

}  // namespace algo
