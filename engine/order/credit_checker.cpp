#include "engine/order/credit_checker.h"

namespace algo {

int32_t CreditChecker::checkAccountCredit(const std::string&, const OrderWrapperPtr&) { return 0; }

int32_t CreditChecker::getLastPrice(const std::string&, int32_t, double&) { return 0; }

}  // namespace algo
