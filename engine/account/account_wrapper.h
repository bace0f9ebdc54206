#pragma once
// The holders through which the account keeper keeps one account, one user and one trade
// account, each shared: the keeper's map and every caller that obtained the record from it point
// at the same object, so a change made through one is seen by all.
//
//   algo::AccountWrapperPtr account = algo::AccountWrapper::create("u1", "u1-CS", "CS", "CNY", 1e6, now);
//   if (account->addCash(-500.0) == Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY) ...
//   algo::UserWrapperPtr user = algo::UserWrapper::create(createRequest, now);   // no password kept
//
// Threads: the holders take no lock; the keeper that hands them out changes them under its
// mutex (UserAccountKeeper::mutex()), and so must anyone else who writes through them.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/trade_account.h"
#include "protocol/user.h"

namespace algo {

// Whether an amount may enter an account (a deposit, a start or reset cash): it must be finite.
// A NaN passes every "below 0" test and would spoil each sum it later enters.
inline bool isAccountAmount(double amount) { return std::isfinite(amount); }

// The amount as it is booked: -0 as 0, so that no record shows a negative zero.
inline double bookedAmount(double amount) { return amount + 0.0; }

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

    // A deposit (negative: a withdrawal) moves cash, available cash, deposited cash and the start
    // value together; 104 (nothing changed) for an amount that is not finite or when cash or
    // available cash would fall below 0.
    int32_t addCash(double amount);
    // The amounts restart from the cash, booked (-0 as 0); id, user, market, currency, state,
    // creation time and preUnitValue stay. 0.
    int32_t init(double cash);
    // The day's settlement: unitValue times the account value's change since startAccountValue
    // (cash + urLastPnL - totalCommission over it; 1 when the start value is zero). Returns the
    // new unit value.
    double updateUnitValue();

    Account account;
};

// "UT_NORMAL", "UT_MANAGER", "UT_ADMIN"; "" for any other value.
std::string userTypeToString(int32_t type);

class UserWrapper;
using UserWrapperPtr = std::shared_ptr<UserWrapper>;

// A user record (its password member always empty: the keeper keeps only a hash) and the two
// node settings a user carries, at their defaults.
class UserWrapper {
  public:
    // Id, name, type and upper user from the request, created at the given time.
    static UserWrapperPtr create(const AccountCreateUser& request, int64_t created);
    UserWrapperPtr copy() const { return std::make_shared<UserWrapper>(*this); }

    User user;
    NodeConfig firstNode;
    NodeConfig secondNode;
};

class TradeAccountWrapper;
using TradeAccountWrapperPtr = std::shared_ptr<TradeAccountWrapper>;

class TradeAccountWrapper {
  public:
    explicit TradeAccountWrapper(const TradeAccount& record) : tradeAccount(record) {}
    static TradeAccountWrapperPtr create(const TradeAccount& record) {
        return std::make_shared<TradeAccountWrapper>(record);
    }

    TradeAccount tradeAccount;
};

}  // namespace algo
