#pragma once
// One account of the account keeper, shared: the keeper's map and every caller that obtained
// the account from it point at the same object, so a change made through one is seen by all.
//
//   algo::AccountWrapperPtr account = algo::AccountWrapper::create("u1", "u1-CS", "CS", "CNY", 1e6, now);
//   double cash = account->account.cash;
//
// Threads: the wrapper takes no lock; the keeper that hands it out says who may write it.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/user.h"

namespace algo {

class AccountWrapper;
using AccountWrapperPtr = std::shared_ptr<AccountWrapper>;

class AccountWrapper {
  public:
    explicit AccountWrapper(const Account& record) : account(record) {}
    // A fresh account: the cash is its start, deposited and available cash and its start value;
    // unit value 1; every other amount 0.
    AccountWrapper(const std::string& userId, const std::string& accountId, const std::string& market,
                   const std::string& currency, double cash, int64_t created);

    static AccountWrapperPtr create(const std::string& userId, const std::string& accountId,
                                    const std::string& market, const std::string& currency, double cash,
                                    int64_t created) {
        return std::make_shared<AccountWrapper>(userId, accountId, market, currency, cash, created);
    }
    // An independent copy.
    AccountWrapperPtr clone() const { return std::make_shared<AccountWrapper>(account); }

    Account account;
};

}  // namespace algo
