// The day end: the engine's daily settlement over every held symbol (revalued at its daily
// bar through the quote path) and the settlement of one account for a trade date.

#include <cmath>
#include <sstream>

#include "api/eno_registry.h"
#include "api/time_util.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/ex_factor_util.h"
#include "engine/utils/quote_util.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The strategy settlement takes its trade date from this instrument's market session and applies
// it to all symbols. Without its reference data that settlement stops before anything is changed.
constexpr const char* kReferenceInstrument = "000001.CS";

// Sets four prices to one value, so that code further down gets the same price whichever of them
// it reads. The settle field keeps the bar's value.
void setQuotePrices(Quote& quote, double price) { quote.close = quote.last = quote.bid = quote.ask = price; }

}  // namespace

// ---- keeper ----

int32_t PositionKeeper::dailyBar(const std::string& symbol, Quote& bar, int32_t tradeDate) {
    // A linked dailyBar function takes precedence over the resource's market data manager. Both
    // settlement roads, by symbol and by account, fetch their bars here, so a link changes the
    // prices of both.
    if (_links.dailyBar) return _links.dailyBar(symbol, bar, tradeDate);
    return ResManager::getInstance()->getMarketDataManager(getResName())->getCurrentDailyBar(symbol, bar, tradeDate);
}

std::set<std::string> PositionKeeper::getSettlementSymbolSet() {
    const std::vector<std::string> symbols = getSettlementSymbolList();
    return std::set<std::string>(symbols.begin(), symbols.end());
}

// Asking for the list has a side effect: the order keeper's finished orders are cleared. It
// belongs to the day end and is no plain query; getSettlementSymbolSet does the same through it.
std::vector<std::string> PositionKeeper::getSettlementSymbolList() {
    std::vector<std::string> symbols = getSymbolList();
    orders().clearFinished();
    return symbols;
}

void PositionKeeper::processDailySettlementforAccount(const std::string& accountId) {
    KIV_CLOG("logic", debug) << "process settlement for account: " << accountId << std::endl;
    Lock lock(_mutex);
    AccountWrapperPtr account;
    // An unknown account is logged and left out, and the caller goes on with the next one.
    const int32_t found = accounts().queryAccount(accountId, account);
    if (found != Tavrin::ENO_SUCC || !account) {
        ALGO_LOG_FAILURE("queryAccount error, ret:" << Tavrin::error_code_to_name(found)
                                                     << "|account id = " << accountId);
        return;
    }
    settleAccountDynamic(account);
}

// Takes the short road when the stored totals still describe the account: they are complete, no
// symbol has changed since, and the reference data has the same change count. Totals taken at
// count 41 are not used once the count is 42; the account is then recomputed in full. The caller
// holds the keeper's lock, since the map entry is used by reference.
void PositionKeeper::settleAccountDynamic(const AccountWrapperPtr& account) {
    auto found = _accountTotals.find(account->account.id);
    // The debug lines name every symbol's values as they are computed: the full road then.
    const bool current = found != _accountTotals.end() && found->second.complete && found->second.changed.empty() &&
                         found->second.ratesAsOf == RefDataManager::getInstance()->changeCount() &&
                         !logicWrites(kiv::kLogDebug);
    if (!current) {
        updateAccountDynamic(account);
        return;
    }
    applyAccountTotals(account, found->second);
}

// Long and short lots get the same price, each valued in the account's currency. The overall
// position is built from these lots, so this has to run before it is made.
void PositionKeeper::recalcOpenPositionsAtSettle(const OpenPositionKeeperPtr& keeper, double price,
                                                 const std::string& currency) {
    for (const auto& lot : keeper->longPositions) lot->recalcDynamic(price, currency);
    for (const auto& lot : keeper->shortPositions) lot->recalcDynamic(price, currency);
}

void PositionKeeper::calculateOverallPositionAfterSettle(const AccountWrapperPtr& account, const std::string& symbol,
                                                         Quote quote, const std::string& tradeAccount) {
    // The quote is a copy, so the ex-rights adjustment below stays within this call and the
    // caller's prices do not change.
    Lock lock(_mutex);
    const std::string& accountId = account->account.id;
    OpenPositionKeeperPtr openKeeper;
    // A failed lookup only warns. The overall position is still built and stored, with a null open
    // keeper.
    if (getOpenPositionKeeper(accountId, symbol, tradeAccount, openKeeper, false) != Tavrin::ENO_SUCC)
        KIV_CLOG("logic", warn) << "getOpenPositionKeeper failed!symbol= " << symbol << "|tradeAccount=" << tradeAccount
                                << std::endl;
    if (openKeeper) {
        RefData ref;
        const bool cs = RefDataManager::getInstance()->getRefData(quote.symbol, ref) == Tavrin::ENO_SUCC &&
                        ref.marketName == "CS";
        if (cs) {
            // The adjustment looks one trading day ahead: if the next day is an ex-rights day, the
            // lots are valued tonight at the price that fits it. A next day of 0 means there is
            // none, and the price stays as it is.
            const int32_t next = MarketSessionManager::getInstance()->getNextTradingDay("CS", quote.tradeDate);
            double newQty = 0, exPrice = 0, cashDiff = 0;
            if (next != 0 && ExFactorUtil::getInstance()->calcDivi(symbol, TimeUtil::date_to_ms(std::to_string(next)),
                                                                   10, newQty, exPrice, cashDiff, false) == 0) {
                // The formula works on ten shares, the quantity passed to calcDivi. With a close
                // of 20, a cashDiff of 5 and a newQty of 13, the price becomes (200 - 5) / 13 =
                // 15.
                const double adjusted = Tavrin::safe_divide(quote.close * 10 - cashDiff, newQty);
                quote.last = adjusted;
                quote.close = adjusted;
            }
            KIV_CLOG("logic", info) << "new exfactor last: " << quote.last << "|close: " << quote.close << std::endl;
        }
        recalcOpenPositionsAtSettle(openKeeper, getSettlementPrice(quote), account->account.currency);
    }
    ClosePositionKeeperPtr closeKeeper;
    if (getClosePositionKeeper(accountId, symbol, tradeAccount, closeKeeper, false) != Tavrin::ENO_SUCC)
        KIV_CLOG("logic", warn) << "getClosePositionKeeper failed!symbol= " << symbol
                                << "|tradeAccount=" << tradeAccount << std::endl;
    // Built only after the lots have been revalued, because it is made from the two keepers.
    // Storing it replaces the account's former entry for this symbol and trade account.
    OverallPositionWrapperPtr overall =
        OverallPositionWrapper::make(*account, symbol, tradeAccount, openKeeper, closeKeeper);
    addOverallPosition(overall);
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "current overall " << "|accountId=" << accountId << "|symnol=" << symbol
                                << "|tradeAccount=" << tradeAccount << "|overall=" << overall->toString() << std::endl;
}

// ---- manager: the engine's daily settlement ----

void PositionManager::doDailySettlement(const std::string& date, const std::vector<std::string>& accountIds) {
    KIV_CLOG("logic", debug) << "doDailySettlement date = " << date << std::endl;
    // The accounts passed in are added to this set further down, so an account that is in both is
    // settled once, and one named by the caller is settled even if the keeper did not list it.
    std::set<std::string> toSettle = getToBeSettledAccount();
    const std::vector<std::string> symbols = getSettlementSymbolList();
    // An empty list ends nothing here: the loop has no work, but the accounts are still settled
    // and their events sent.
    if (symbols.empty()) KIV_CLOG("logic", warn) << "doDailySettlement end! no symbol have opened!" << std::endl;
    {
        // Each quote moves an account by what its symbol changed (every keeper operation leaves
        // the accounts current); each account is recomputed in full once, below.
        SettlementScope settling(*this);
        const int32_t tradeDate = std::atoi(date.c_str());  // read once for every symbol
        for (const std::string& symbol : symbols) settleSymbol(symbol, date, tradeDate);
    }
    toSettle.insert(accountIds.begin(), accountIds.end());
    // The scope above has closed by now, so every symbol has its day-end price before the first
    // account is settled.
    for (const std::string& accountId : toSettle) doDailySettlementForAccount(accountId);
}

void PositionManager::doDailySettlementForBackTest(const std::string& date, const std::vector<std::string>& accountIds) {
    KIV_CLOG("logic", debug) << "do daily settlement for BackTest, date = " << date << std::endl;
    doDailySettlement(date, accountIds);
}

void PositionManager::doDailySettlementForSim(const std::string& date) {
    KIV_CLOG("logic", any) << "do daily settlement for sim, date = " << date << std::endl;
    // Runs before the settlement, so that the revaluation and the account values are based on the
    // positions it leaves.
    doDailyPositionDiviSim(date);
    doDailySettlement(date, {});
}

void PositionManager::doDailySettlementForSingleSymbol(const std::string& symbol, const std::string& date) {
    settleSymbol(symbol, date, std::atoi(date.c_str()));
}

void PositionManager::settleSymbol(const std::string& symbol, const std::string& date, int32_t tradeDate) {
    KIV_CLOG("logic", debug) << "do daily settlement for symbol, symbol = " << symbol << ", date = " << date
                             << std::endl;
    Quote quote;
    // A symbol without a bar is logged and keeps its last valuation, and doDailySettlement goes on
    // with the next symbol.
    const int32_t code = dailyBar(symbol, quote, tradeDate);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE(getResName() << "|position settle failed. get current KBar failed, code = "
                                      << Tavrin::eno_message(code) << "|symbol = " << symbol << "|date = " << date);
        return;
    }
    // One read of the reference data for the settlement price and for the quote's lots; the
    // count tells the quote whether the rates moved before it took the keeper's lock.
    const uint64_t ratesAsOf = RefDataManager::getInstance()->changeCount();
    // Read after the change count on purpose. If the rates move in between, the count is already
    // out of date and onQuote can notice; in the reverse order old rates would carry a new count.
    const LotPricing pricing = LotPricing::of(symbol);
    if (!pricing.rates.known) return;
    // The market first: a "CS" symbol is settled at its close whatever its settle price.
    const bool bySettle = pricing.rates.marketName != "CS" && hasValidSettlementPrice(quote);
    // For a bar with close 101.5 and a valid settle of 100.8, a "CS" symbol is valued at 101.5 and
    // one of another market at 100.8.
    const double price = bySettle ? quote.settle : quote.close;
    setQuotePrices(quote, price);
    if (logicWrites(kiv::kLogDebug))
        KIV_CLOG("logic", debug) << getResName() << "|begin settle symbol: " << quote.symbol
                                 << "|quote = " << quote.writeToJsonString() << std::endl;
    onQuote(quote, &pricing, ratesAsOf);
    KIV_CLOG("logic", debug) << getResName() << "|end settle symbol: " << quote.symbol << std::endl;
    // The bar went in as if it were a market quote, so the symbol's quote is cleared once the lots
    // are valued. The early returns above never fed one in and skip this.
    clearSymbolQuote(symbol);
}

void PositionManager::doDailySettlementForAccount(const std::string& accountId) {
    processDailySettlementforAccount(accountId);
    // The event follows the recomputation so that it carries the settled values.
    sendAccountEvent(accountId);
}

void PositionManager::processPositionDailySettlement(const kiv::EventPtr& event) {
    if (!trusted(event, "daily settlement")) return;
    const int64_t time = now();  // the keeper's clock: the resource's unless the links name another
    RefData ref;
    if (RefDataManager::getInstance()->getRefData(kReferenceInstrument, ref) != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("RefData not exist: " << kReferenceInstrument);
        return;
    }
    // The date is the trade date of the session that the reference instrument's market is in at
    // this time, which can differ from the calendar date.
    doDailySettlementForSim(MarketSessionManager::getInstance()->getMarketSession(time, ref).tradeDate);
}

void PositionManager::processSettleReqEvent(const kiv::EventPtr& event) {
    if (!trusted(event, "settle request")) return;
    const SettleModule& module = payloadOf<SettleModule>(event);
    KIV_CLOG("logic", any) << "position_module_settle|" << module.writeToJsonString() << std::endl;
    // The moduleKey serves as the account id. The returned code is not passed on, so a failure
    // shows only in the log.
    settleAccountPosition(module.moduleKey, static_cast<int32_t>(module.tradeDate));
}

// ---- manager: one account's settlement ----

int32_t PositionManager::settleAccountPosition(const std::string& accountId, int32_t tradeDate) {
    // Held to the end, events included. The order inside matters: first each position's lots and
    // overall record, then the bonus cash, then the closed positions and finished orders are
    // dropped, and last the account is recomputed and reset for the next day.
    Lock lock(mutex());
    AccountWrapperPtr account;
    const int32_t found = accounts().queryAccount(accountId, account);
    if (found != Tavrin::ENO_SUCC || !account) {
        const int32_t code = found != Tavrin::ENO_SUCC ? found : static_cast<int32_t>(Tavrin::ENO_ACCOUNT_NOT_EXISTS);
        const std::string name = Tavrin::error_code_to_name(code);
        KIV_CLOG("logic", error) << "query account fail:" << accountId << ", ret:" << name << std::endl;
        KIV_CLOG("error", any) << "query account falil:" << accountId << ", ret:" << name << std::endl;
        return code;
    }
    // The "CS" calendar gives the next day for all of the account's positions, whatever their
    // market. It is the day whose ex-rights updateExFactor applies.
    const int32_t next = MarketSessionManager::getInstance()->getNextTradingDay("CS", tradeDate);
    double cashSum = 0;
    std::set<std::string> exSymbols;
    // The positions are walked on a copy: the rebuilt overall positions replace map entries.
    std::vector<OverallPositionWrapperPtr> held;
    if (auto bySymbol = overallPositionMap.find(accountId); bySymbol != overallPositionMap.end()) {
        // Sorting by symbol and then by trade account gives the settlement and its events a fixed
        // order that does not depend on how the keeper's maps iterate.
        std::map<std::string, std::map<std::string, OverallPositionWrapperPtr>> ordered;
        for (const auto& [symbol, byTradeAccount] : bySymbol->second)
            for (const auto& [tradeAccount, overall] : byTradeAccount) ordered[symbol][tradeAccount] = overall;
        for (const auto& [symbol, byTradeAccount] : ordered)
            for (const auto& [tradeAccount, overall] : byTradeAccount) held.push_back(overall);
    }
    for (const OverallPositionWrapperPtr& w : held) {
        const std::string symbol = w->position.symbol;
        const std::string tradeAccount = w->position.tradeAccount;
        RefData ref;
        if (RefDataManager::getInstance()->getRefData(symbol, ref) != Tavrin::ENO_SUCC) continue;
        // A position with nothing open is passed over: it is neither revalued nor published here.
        if (!w->hasPosition()) continue;
        OpenPositionKeeperPtr keeper;
        const int32_t keeperCode = getOpenPositionKeeper(accountId, symbol, tradeAccount, keeper, false);
        if (keeperCode != Tavrin::ENO_SUCC) {
            KIV_CLOG("logic", error) << "getOpenPositionKeeper failed!position= " << w->toString()
                                     << "|ret=" << keeperCode << std::endl;
            continue;
        }
        Quote quote;
        const int32_t barCode = dailyBar(symbol, quote, tradeDate);
        // Without a bar the position is not revalued, but it and its lots are still published
        // below with the values they have. A price of 0 is treated differently: that position is
        // skipped and nothing is sent for it.
        if (barCode != Tavrin::ENO_SUCC) {
            ALGO_LOG_FAILURE(accountId << "|position settle failed. get current KBar failed, code = "
                                       << Tavrin::eno_message(barCode) << "|symbol = " << symbol
                                       << "|date = " << tradeDate);
        } else {
            const double price = getSettlementPrice(quote);
            if (price == 0) {
                ALGO_LOG_FAILURE(accountId << "|position settle failed. get current last price failed, code = "
                                           << Tavrin::eno_message(0) << "|symbol = " << symbol << "|date = "
                                           << tradeDate << "|settle price = " << price);
                continue;
            }
            // Has to come before calculateOverallPositionAfterSettle, whose ex-rights formula
            // starts from quote.close. That way the formula works from the settlement price.
            setQuotePrices(quote, price);
            double bonus = 0;
            std::set<std::string> changedSymbols;
            // The ex-rights go into the lots first, and the call below then values them at a price
            // adjusted for the same next day. Doing only one of the two would value the lots at a
            // price for the other day.
            updateExFactor(keeper, next, bonus, changedSymbols);
            if (!changedSymbols.empty()) {
                std::string joined;
                for (const std::string& s : changedSymbols) joined += (joined.empty() ? "" : "|") + s;
                KIV_CLOG("logic", any) << tradeDate << "|nextTradeDate=" << next << "|diviSymbolsTmp=" << joined
                                       << std::endl;
                // The cash is collected over all positions and booked once after the loop: bonuses
                // of 50 and 30 raise the account's bonus by 80 in one write.
                cashSum += bonus;
            }
            exSymbols.insert(changedSymbols.begin(), changedSymbols.end());
            calculateOverallPositionAfterSettle(account, symbol, quote, tradeAccount);
        }
        // The position as just stored, with the settled values.
        OverallPositionWrapperPtr settled;
        // If the lookup fails, the record from the copied list is published instead, so the event
        // still goes out.
        if (getOverallPositionWrapperPtr(accountId, symbol, tradeAccount, settled) != Tavrin::ENO_SUCC) settled = w;
        sendOverallPositionEvent(settled);
        sendPositionChangedEvent(keeper->longPositions);
        sendPositionChangedEvent(keeper->shortPositions);
    }
    // Booked before updateAccountDynamic runs, so the recomputation works on an account that
    // already has the new bonus.
    if (!exSymbols.empty()) writeAccountFields([&] { account->account.bonus += cashSum; });
    // Only this account's closed positions: the others' belong to their own settlement.
    dropClosedPositions(accountId);
    orders().removeAccountFinished(accountId);
    // Runs after the closed positions and finished orders are gone, so the account is valued on
    // what it carries into the next day. The reset below relies on these fresh values.
    updateAccountDynamic(account);
    writeAccountFields([&] {
        // The unit value is updated before PnL and startAccountValue are overwritten, while the
        // record still describes the day being closed.
        account->updateUnitValue();
        Account& a = account->account;
        a.PnL = 0;
        // The next day's starting value: cash of 100000, a urLastPnL of 1500 and a totalCommission
        // of 200 give 101300.
        a.startAccountValue = a.cash + a.urLastPnL - a.totalCommission;
    });
    // Sent last, so the record that goes out already has the zeroed PnL and the new starting
    // value. The early return for an unknown account sends nothing.
    sendAccountEventToDB(accountId);
    return Tavrin::ENO_SUCC;
}

}  // namespace algo
