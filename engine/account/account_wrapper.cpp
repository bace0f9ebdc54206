/*
 * Fills and changes the records for accounts and users. init sets an account's amounts from one
 * cash figure, addCash shifts the cash fields and the start value together, and updateUnitValue
 * later measures performance against that start value. No lock is taken here.
 */
#include "engine/account/account_wrapper.h"

#include "common/eno_codes.h"
#include "tavrin/price_util.h"

namespace algo {

AccountWrapper::AccountWrapper(const std::string& userId, const std::string& accountId, const std::string& market,
                               const std::string& currency, double cash, int64_t created) {
    account.userId = userId;
    account.id = accountId;
    account.market = market;
    account.currency = currency;
    account.created = created;
    init(cash);
}

int32_t AccountWrapper::addCash(double amount) {
    if (!isAccountAmount(amount)) return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    // Both results are worked out before anything is written, so a refusal changes nothing. With
    // cash 100 and 40 available, -50 is refused because available would become -10.
    const double cash = account.cash + amount;
    const double available = account.cashAvailable + amount;
    if (cash < 0 || available < 0) return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    account.cash = cash;
    account.cashAvailable = available;
    account.cashDeposited += amount;
    // The start value moves with the cash so that a deposit alone is not counted as gain: 1000
    // over 1000 becomes 1500 over 1500 after adding 500, still a ratio of 1.
    account.startAccountValue += amount;
    return Tavrin::ENO_SUCC;
}

int32_t AccountWrapper::init(double cash) {
    cash = bookedAmount(cash);
    account.cash = cash;
    account.cashDeposited = cash;
    account.cashAvailable = cash;
    account.startAccountValue = cash;
    account.unitValue = 1.0;
    account.PnL = 0;
    account.urPnL = 0;
    account.urLastPnL = 0;
    account.allTimePnL = 0;
    account.bonus = 0;
    account.margin = 0;
    account.marketValue = 0;
    account.freezeCash = 0;
    account.totalCommission = 0;
    return Tavrin::ENO_SUCC;
}

std::string userTypeToString(int32_t type) {
    switch (type) {
        case UT_NORMAL: return "UT_NORMAL";
        case UT_MANAGER: return "UT_MANAGER";
        case UT_ADMIN: return "UT_ADMIN";
        default: return "";
    }
}

UserWrapperPtr UserWrapper::create(const AccountCreateUser& request, int64_t created) {
    // Fields not assigned below, and both node settings, keep their defaults.
    auto wrapper = std::make_shared<UserWrapper>();
    wrapper->user.userId = request.otherUserId;
    wrapper->user.name = request.name;
    wrapper->user.userType = request.type;
    wrapper->user.upUserId = request.upUserId;
    wrapper->user.created = created;
    return wrapper;
}

double AccountWrapper::updateUnitValue() {
    const double value = account.cash + account.urLastPnL - account.totalCommission;
    // With cash 1050, urLastPnL 100, commission 50 and start value 1000, the ratio is 1100 / 1000
    // = 1.1. A zero start value gives 1, which avoids the division.
    const double ratio = Tavrin::PriceUtil::is_zero(account.startAccountValue) ? 1.0 : value / account.startAccountValue;
    // The ratio compounds and the start value is not moved here, so a second call on the same
    // amounts applies it again: 1.0, 1.1, then 1.21.
    account.unitValue *= ratio;
    return account.unitValue;
}

}  // namespace algo
