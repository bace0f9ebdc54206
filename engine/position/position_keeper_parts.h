#pragma once
// What the position keeper's files share (position_keeper.cpp: the records and overall
// positions, the quote path; position_keeper_lots.cpp: lots and closed positions, fills;
// position_keeper_account_dynamics.cpp: the accounts' dynamic values;
// position_keeper_day_end.cpp: a day end's quotes): small helpers, the account-fields lock and
// an account share's arithmetic, in line where the hot paths take them. Included by those files
// only.

#include <cmath>
#include <mutex>
#include <string>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/position/position_keeper.h"
#include "engine/utils/asset_util.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {
namespace position_keeper_parts {

using Lock = std::lock_guard<std::recursive_mutex>;

inline std::string keyText(const std::string& accountId, const std::string& symbol, const std::string& tradeAccount) {
    return accountId + "|symbol=" + symbol + "|tradeaccout=" + tradeAccount;
}

// Walks three key levels; 0 and the value, or the code of the first missing level (the log
// names the level).
template <typename Value, typename Log>
int32_t findLevels(PositionKeeper::Levels<Value>& map, const std::string& a, const std::string& b,
                   const std::string& c, Value& out, Log log) {
    auto first = map.find(a);
    if (first == map.end()) return log(Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND), Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND;
    auto second = first->second.find(b);
    if (second == first->second.end())
        return log(Tavrin::ENO_POSITION_SYMBOL_NOTFOUND), Tavrin::ENO_POSITION_SYMBOL_NOTFOUND;
    auto third = second->second.find(c);
    if (third == second->second.end())
        return log(Tavrin::ENO_POSITION_TRADEACCOUNT_NOTFOUND), Tavrin::ENO_POSITION_TRADEACCOUNT_NOTFOUND;
    out = third->second;
    return Tavrin::ENO_SUCC;
}

// Every entry of one account, by symbol then trade account: visit(symbol, tradeAccount, value).
// False when the account has none. The caller holds the keeper's lock.
template <typename Value, typename Visit>
bool visitAccountEntries(const PositionKeeper::Levels<Value>& map, const std::string& accountId, Visit visit) {
    auto account = map.find(accountId);
    if (account == map.end()) return false;
    for (const auto& [symbol, byTradeAccount] : account->second)
        for (const auto& [tradeAccount, value] : byTradeAccount) visit(symbol, tradeAccount, value);
    return true;
}

inline bool positiveFinite(double x) { return std::isfinite(x) && Tavrin::PriceUtil::valid_price(x); }

// The rates read beforehand when they are the symbol's, else read now.
inline SymbolAssetRates ratesFor(const std::string& symbol, const LotPricing& pricing) {
    return symbol == pricing.symbol ? pricing.rates : AssetUtil::ratesOf(symbol);
}

// The prices a quote revalues with; one NaN would spread through every sum of the accounts.
inline bool finitePrices(const Quote& quote) {
    for (double x : {quote.close, quote.last, quote.preClose, quote.preSettle})
        if (!std::isfinite(x)) return false;
    return true;
}

inline void logBoth(const std::string& line) {
    KIV_CLOG("logic", error) << line << std::endl;
    KIV_CLOG("error", error) << line << std::endl;
}

// The lots of one symbol's keepers: by trade account, long before short.
template <typename Visit>
void visitLevelLots(const PositionKeeper::TextMap<OpenPositionKeeperPtr>& symbolLevel, Visit visit) {
    for (const auto& [tradeAccount, keeper] : symbolLevel) {
        for (const auto& lot : keeper->longPositions) visit(lot);
        for (const auto& lot : keeper->shortPositions) visit(lot);
    }
}

// A lot's part of its symbol's open credit value, with its debug line.
inline double lotCreditValue(const std::string& symbol, const SymbolAssetRates& rates,
                             const OpenPositionWrapperPtr& lot) {
    const double lotValue = rates.marginValue(symbol, lot->position.qty, lot->position.price);
    KIV_CLOG("logic", debug) << "calculatePositionValue in openposistion symbol: " << symbol
                             << ", qty: " << lot->position.qty << ", price: " << lot->position.price
                             << ", positionValueTmp: " << lotValue << std::endl;
    return lotValue;
}

// Every cache line of an object, and the shared owner's count just before it (make_shared puts
// them together); a prefetch never faults.
inline void prefetchShared(const void* object, size_t size) {
    const char* begin = static_cast<const char*>(object);
    __builtin_prefetch(begin - 16);
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(begin + offset);
    __builtin_prefetch(begin + size - 1);
    // The compiler takes a function made only of prefetches for one doing nothing and drops its
    // calls (a keeper's lots were never fetched): an empty statement it must keep holds them.
    asm volatile("" : : "r"(begin));
}

}  // namespace position_keeper_parts

class PositionKeeper::AccountFieldsGuard {
  public:
    // The lock handed in, else the account keeper's own mutex.
    AccountFieldsGuard(const AccountStoreLock& lock, UserAccountKeeper& keeper)
        : _lock(lock), _keeperMutex(lock.lock ? nullptr : &keeper.mutex()) {
        if (_keeperMutex != nullptr) {
            _keeperMutex->lock();
        } else {
            _lock.lock();
        }
    }
    ~AccountFieldsGuard() {
        if (_keeperMutex != nullptr) {
            _keeperMutex->unlock();
        } else if (_lock.unlock) {
            _lock.unlock();
        }
    }
    AccountFieldsGuard(const AccountFieldsGuard&) = delete;
    AccountFieldsGuard& operator=(const AccountFieldsGuard&) = delete;

  private:
    const AccountStoreLock& _lock;
    std::recursive_mutex* const _keeperMutex;
};

// In line: a day end takes them twice per holder, a fill once per symbol part.
inline PositionKeeper::AccountShare PositionKeeper::AccountShare::of(const OverallPosition& p,
                                                                     const SymbolAssetRates& rates) {
    AccountShare share;
    share.urPnL = p.acUrPnL;
    share.lastUrPnL = p.acLastUrPnL;
    share.marginProfit = rates.valueLessMargin(p.longLastUrPnL) + rates.valuePlusMargin(p.shortLastUrPnL);
    share.margin = p.longMargin + p.shortMargin;
    share.marketValue = p.longMarketValue + p.shortMarketValue;
    return share;
}

inline void PositionKeeper::AccountShare::add(const AccountShare& other, double sign) {
    urPnL += sign * other.urPnL;
    lastUrPnL += sign * other.lastUrPnL;
    marginProfit += sign * other.marginProfit;
    margin += sign * other.margin;
    marketValue += sign * other.marketValue;
}

}  // namespace algo
