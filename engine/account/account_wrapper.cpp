#include "engine/account/account_wrapper.h"

namespace algo {

AccountWrapper::AccountWrapper(const std::string& userId, const std::string& accountId, const std::string& market,
                               const std::string& currency, double cash, int64_t created) {
    account.userId = userId;
    account.id = accountId;
    account.market = market;
    account.currency = currency;
    account.created = created;
    account.cash = cash;
    account.cashDeposited = cash;
    account.cashAvailable = cash;
    account.startAccountValue = cash;
    account.unitValue = 1.0;
}

}  // namespace algo
