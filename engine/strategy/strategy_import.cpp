/*
 * Checks a back-test snapshot step by step and supplies the id, day and account helpers an import
 * needs. checkBackTestSnapshot tests the sizes first, so that the later loops walk bounded lists,
 * then the single account in use, the ids, the numbers and days, and last the form of the strategy
 * id; the first failure ends the run. The local checks leave through refuse, which stores the
 * reason and hands back the code. The snapshot is only read, and nothing is kept between calls.
 */
#include "engine/strategy/strategy_import.h"

#include <cctype>
#include <cmath>
#include <initializer_list>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {
namespace {

// One NaN or infinity fails the whole list; an empty list passes.
bool allFinite(std::initializer_list<double> values) {
    for (double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

bool accountNumbersFinite(const Account& account) {
    return allFinite({account.cash, account.cashDeposited, account.unitValue, account.startAccountValue,
                      account.margin, account.marketValue});
}

// An empty id passes, and so does one of exactly kStrategyIdLength characters.
bool isPrintableId(const std::string& id) {
    if (id.size() > BackTestImportLimits::kStrategyIdLength) return false;
    for (char c : id) {
        // The cast matters: std::isprint is undefined for a negative char, which bytes above 127
        // become where char is signed.
        if (!std::isprint(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Returning the code lets a check set the reason and leave in one statement; the default code
// suits all refusals except the two about accounts.
int32_t refuse(std::string& why, const std::string& reason, int32_t code = Tavrin::ENO_PARAM_UNVALID) {
    why = reason;
    return code;
}

int32_t checkLimits(const BackTestResultSnap& snap, std::string& why) {
    size_t orders = 0;
    for (const BackTestOrderDaily& day : snap.orders) orders += day.orders.size();
    // Each limit is inclusive: 600000 open and 400000 closed positions pass together, one more of
    // either is refused.
    const bool within = snap.accounts.size() <= BackTestImportLimits::kAccounts &&
                        snap.openPositions.size() + snap.closedPositions.size() <= BackTestImportLimits::kPositions &&
                        orders <= BackTestImportLimits::kOrders && snap.orders.size() <= BackTestImportLimits::kDays &&
                        snap.record.data.size() <= BackTestImportLimits::kDays &&
                        snap.settleAccounts.size() <= BackTestImportLimits::kDays &&
                        snap.analyzerTemplates.analyzerTemplates.size() <= BackTestImportLimits::kTemplates;
    return within ? Tavrin::ENO_SUCC : refuse(why, "snapshot beyond the import limits");
}

// The ids go through the same split that rewriteImportedId uses, so an id accepted here cannot
// fail there. The piece found is not needed and rest is merely scratch.
int32_t checkIds(const BackTestResultSnap& snap, std::string& why) {
    std::string_view rest;
    for (const OpenPosition& position : snap.openPositions) {
        if (!importedIdRest(position.id, rest)) return refuse(why, "invalid position id:" + position.id);
    }
    for (const ClosedPosition& position : snap.closedPositions) {
        if (!importedIdRest(position.id, rest)) return refuse(why, "invalid position id:" + position.id);
    }
    for (const BackTestOrderDaily& day : snap.orders) {
        for (const OrderUpdate& update : day.orders) {
            const std::string& id = update.order.baseOrder.id;
            if (!importedIdRest(id, rest)) return refuse(why, "invalid order id:" + id);
        }
    }
    return Tavrin::ENO_SUCC;
}

int32_t checkNumbersAndDays(const BackTestResultSnap& snap, std::string& why) {
    if (!std::isfinite(snap.record.param.commission)) return refuse(why, "commission not finite");
    for (const Account& account : snap.accounts) {
        if (!accountNumbersFinite(account)) return refuse(why, "account number not finite:" + account.id);
    }
    for (const OpenPosition& position : snap.openPositions) {
        if (!std::isfinite(position.qty)) return refuse(why, "position qty not finite:" + position.id);
    }
    for (const BTResultDetail& detail : snap.record.data) {
        if (!allFinite({detail.totalAsset, detail.cashAvailable, detail.marketValue})) {
            return refuse(why, "daily detail not finite");
        }
        // detail.date is an instant in milliseconds and must convert to a day, while the
        // settlement and order days below are already YYYYMMDD numbers and are tested directly.
        if (ymdOfMs(detail.date) == 0) return refuse(why, "daily detail without a day:" + std::to_string(detail.date));
    }
    for (const SettleAccount& settlement : snap.settleAccounts) {
        if (!isValidYmd(settlement.tradeDate)) return refuse(why, "invalid settle day:" + std::to_string(settlement.tradeDate));
        if (!accountNumbersFinite(settlement.account)) return refuse(why, "settlement number not finite");
    }
    for (const BackTestOrderDaily& day : snap.orders) {
        if (!isValidYmd(day.date)) return refuse(why, "invalid order day:" + std::to_string(day.date));
    }
    return Tavrin::ENO_SUCC;
}

}  // namespace

// rest is a view into the characters of id, so it holds only while they live unchanged. An empty
// id contains no "|" and is accepted with an empty rest.
bool importedIdRest(std::string_view id, std::string_view& rest) {
    if (id.find('|') == std::string_view::npos) {
        rest = id;
        return true;
    }
    int piece = 0;
    size_t at = 0;
    while (at <= id.size()) {
        size_t end = id.find('|', at);
        if (end == std::string_view::npos) end = id.size();
        // The counter moves only for a non-empty piece, because && skips the increment otherwise.
        // For "||u1||42" the pieces are "", "", "u1", "", "42", so "42" is the second counted;
        // "u1|" runs out after one and yields false.
        if (end > at && ++piece == 2) {
            rest = id.substr(at, end - at);
            return true;
        }
        at = end + 1;
    }
    return false;
}

bool rewriteImportedId(const std::string& userId, std::string& id) {
    std::string_view rest;
    if (!importedIdRest(id, rest)) return false;
    // rest still points into id, so the new text is built aside and swapped in when complete. With
    // user "u2", "42" becomes "u2|42", and "u1|42|7" also becomes "u2|42", since pieces after the
    // second are dropped.
    std::string rewritten;
    rewritten.reserve(userId.size() + 1 + rest.size());
    rewritten.append(userId).append(1, '|').append(rest);
    id.swap(rewritten);
    return true;
}

bool isValidYmd(int64_t day) {
    if (day < 10101 || day > 99991231) return false;
    const int64_t year = day / 10000;
    const int64_t month = day / 100 % 100;
    const int64_t dayOfMonth = day % 100;
    // The month has to be checked before it indexes kDays below.
    if (month < 1 || month > 12 || dayOfMonth < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 20000229 is accepted because 2000 divides by 400; 19000229 is refused because 1900 divides
    // by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return dayOfMonth <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int32_t ymdOfMs(int64_t ms) {
    const std::string text = Tavrin::TimeUtil::get_date_from_ms(ms);
    // Anything but exactly eight digits forming a real date gives 0, which is free to mean "no
    // day" because isValidYmd refuses it.
    if (text.size() != 8) return 0;
    int64_t day = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        day = day * 10 + (c - '0');
    }
    return isValidYmd(day) ? static_cast<int32_t>(day) : 0;
}

// The result points into snap.accounts and is valid only while that vector is unchanged.
const Account* accountInUse(const BackTestResultSnap& snap, size_t& inUse) {
    const Account* selected = nullptr;
    inUse = 0;
    for (const Account& account : snap.accounts) {
        if (Tavrin::PriceUtil::is_zero(account.startAccountValue)) continue;
        selected = &account;
        ++inUse;
    }
    return inUse == 1 ? selected : nullptr;
}

bool holdsAccountOf(const std::vector<Account>& held, const std::string& userId, const std::string& market) {
    std::string accountId;
    UserAccountKeeper::makeAccountId(market, userId, accountId);
    for (const Account& account : held) {
        if (account.id == accountId) return true;
    }
    return false;
}

// Only the market of the selected account counts here; the id it carries in the snapshot is not
// compared.
int32_t checkImportAccount(const Account& selected, const std::string& userId, const std::vector<Account>& held,
                           std::string& why) {
    if (holdsAccountOf(held, userId, selected.market)) return Tavrin::ENO_SUCC;
    return refuse(why, "the account in use is not the user's:" + userId + "-" + selected.market,
                  Tavrin::ENO_ACCOUNT_NOT_EXISTS);
}

int32_t checkBackTestSnapshot(const BackTestResultSnap& snap, std::string& why) {
    if (int32_t code = checkLimits(snap, why)) return code;
    size_t inUse = 0;
    // None and several are refused alike; the count at the end of the reason tells them apart.
    if (accountInUse(snap, inUse) == nullptr) {
        return refuse(why, "backTest has more account in use!" + std::to_string(inUse),
                      Tavrin::ENO_BACKTEST_RESULT_PERMIT_ONLYONE_ACCOUNT);
    }
    if (int32_t code = checkIds(snap, why)) return code;
    if (int32_t code = checkNumbersAndDays(snap, why)) return code;
    if (!isPrintableId(snap.strategyId)) return refuse(why, "invalid strategy id");
    return Tavrin::ENO_SUCC;
}

}  // namespace algo
