// A strategy's day end: the live settlement on request (700), the back-test runner's daily
// settlement and dividend step, and the retirement of symbols a focus batch no longer names.

#include <string>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/caller_identity.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_log.h"
#include "engine/utils/ex_factor_util.h"
#include "engine/utils/quote_util.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

constexpr const char* kStockMarket = "CS";
constexpr const char* kFuturesMarket = "CF";
constexpr const char* kForceSettleRemark = "强制结算退市标的!";

// The text after the symbol's first "."; empty without one.
std::string marketOfSymbol(const std::string& symbol) {
    // Cuts at the first dot, so "X.CS" gives "CS" while "X.Y.CS" gives "Y.CS", which matches
    // neither market constant.
    const size_t dot = symbol.find('.');
    return dot == std::string::npos ? std::string() : symbol.substr(dot + 1);
}

// Leaves close and settle alone; a caller that values at the settlement price copies it into close
// itself.
void setPricesTo(Quote& quote, double price) {
    quote.bid = price;
    quote.ask = price;
    quote.last = price;
}

}  // namespace

// ---- live settlement ----

void Strategy::processSettleReqEvent(const kiv::EventPtr& event) {
    const SettleModule& module = event->getObject<SettleModule>();
    KIV_CLOG("logic", any) << "strategy_module_settle|" << module.writeToJsonString() << std::endl;
    // The settlement order is the platform's, never a user's (the owner's own session included:
    // it would clear the strategy's working orders).
    if (!isTrustedPublisher(event)) {
        STRATEGY_FAILURE("|settle request dropped: from client " << event->getClientId() << " user "
                         << event->getUserId() << ", only in process or a platform-service session may send it");
        return;
    }
    // A request for another module's key is ignored without a log entry beyond the one above.
    if (module.moduleKey == getStrategyId()) settleStrategy(module.moduleKey, module.tradeDate);
}

// Positions come first, then the totals, then the orders, and the change mark last so that it
// covers them all. The result is 0 even when single symbols could not be priced.
int32_t Strategy::settleStrategy(const std::string& moduleKey, int32_t tradeDate) {
    (void)moduleKey;
    _data.touchAllPositions();  // the position wrappers change the records they hold
    for (auto& [symbol, sides] : _mSymbol2StrategyPostionListPtr) {
        STRATEGY_DEBUG("|settle symbol: " << symbol);
        // A symbol with both sides flat may still carry daily P&L from lots closed today. Clearing
        // it starts the next day at zero; the realised total is kept.
        if (!sides->hasPosition()) {
            STRATEGY_DEBUG("|symbol hold no position,no need to do settle.");
            sides->clearPosition();
            continue;
        }
        settleSymbolLive(symbol, *sides, tradeDate);
    }
    settleTotals();
    STRATEGY_DEBUG(" strategy settle end, urPnL = " << _data.getUrPnL() << ", overallPnL = "
                                                         << _data.getOverallPnL() << ", dailypnl = "
                                                         << _data.getDailyPnL());
    clearOrders();
    _data.markDynamicRunChanged();
    return 0;
}

// Settles one symbol by the market in its name. CS rolls its lots whatever the bar holds, CF needs
// a valid settlement price first, and a symbol of another market is left as it is.
void Strategy::settleSymbolLive(const std::string& symbol, StrategyPositionListWrapper& sides, int32_t tradeDate) {
    Quote quote;
    if (ResManager::getInstance()->getMarketDataManager(getResName())->getCurrentDailyBar(symbol, quote, tradeDate) !=
        0) {
        STRATEGY_FAILURE("|settlement symbol : " << symbol << " failed,get today KBar fail! date = " << tradeDate);
        // Drops whatever the failed call may have written, so no partly filled bar is used for
        // valuation. The symbol is set again for the code and logs below.
        quote = Quote();
        quote.symbol = symbol;
    }
    const std::string market = marketOfSymbol(symbol);
    if (market == kStockMarket) {
        // On a trading day the bar's close becomes bid, ask and last. For a suspended symbol the
        // bar's own prices stay as delivered.
        if (!ExFactorUtil::getInstance()->isSuspend(symbol, tradeDate)) setPricesTo(quote, quote.close);
        sides.doDailySettlement(quote);
        // The event of the next trading day is applied at tonight's settlement, so the position
        // opens that day already adjusted; a Friday settlement looks up Monday's event. A next day
        // of 0 means there is none to look up.
        const int32_t nextDay = MarketSessionManager::getInstance()->getNextTradingDay(kStockMarket, tradeDate);
        ExFactor exFactor;
        if (nextDay != 0 && ExFactorUtil::getInstance()->getExFactor(
                                symbol, Tavrin::TimeUtil::date_to_ms(std::to_string(nextDay)), exFactor) == 0) {
            // Must follow doDailySettlement, which makes all lots history and values them at the
            // old quantity. The divide then changes quantity, history, price and market value
            // together. tradeDate appears just in the log texts.
            sides.doDailyDivide(tradeDate, exFactor);
        }
    } else if (market == kFuturesMarket) {
        // Returning before doDailySettlement leaves the symbol unrolled: today's lots stay daily
        // lots and the daily P&L is kept.
        if (!hasValidSettlementPrice(quote)) {
            STRATEGY_FAILURE("|symbol get price failed. can not get right quote = " << quote.writeToJsonString());
            return;
        }
        // Bid, ask, last and close all take the settlement price, so whichever of them the
        // valuation reads, it finds the same number.
        setPricesTo(quote, quote.settle);
        quote.close = quote.settle;
        sides.doDailySettlement(quote);
    }
}

// Called after the loop over symbols, so the unrealised total is read once they have all been
// handled. Overall P&L is realised plus unrealised: 300 realised and -120 unrealised give 180.
void Strategy::settleTotals() {
    _data.setDailyPnL(0);
    _data.setDailyUrPnL(0);
    const double urPnL = _data.getTotalUrPnL();
    _data.setUrPnL(urPnL);
    _data.setOverallPnL(_data.getPnL() + urPnL);
}

// ---- back-test settlement ----

void Strategy::doDailySettlement(const std::string& date) { doDailySettlementBT(date); }

// The date must be plain YYYYMMDD digits: it is converted to a number here and compared as text
// with the last trade date below. Unlike the live path, just the orders of this day are cleared.
void Strategy::doDailySettlementBT(const std::string& date) {
    STRATEGY_DEBUG("|begin to do daily settlement:" << date);
    doDailySettleStrategyPositionBT(date);
    clearOrdersOfDay(kiv::RZ_Util::fromString<int32_t>(date));
    _data.markDynamicRunChanged();
}

void Strategy::doDailySettleStrategyPositionBT(const std::string& date) {
    _data.touchAllPositions();  // the position wrappers change the records they hold
    // The loop walks the strategy's own container, so code reached from it must not erase the
    // entry being settled.
    for (auto& [symbol, sides] : _mSymbol2StrategyPostionListPtr) {
        STRATEGY_DEBUG("|settle symbol: " << symbol);
        if (!sides->hasPosition()) {
            STRATEGY_DEBUG("|symbol hold no position,no need to do settle.");
            sides->clearPosition();
            continue;
        }
        // A symbol without reference data is skipped; the rest of the day still settles.
        settleSymbolBT(symbol, *sides, date);
    }
    settleTotals();
    STRATEGY_DEBUG("|" << " strategy settle end, urPnL = " << _data.getUrPnL()
                            << ", overallPnL = " << _data.getOverallPnL());
}

// False means no reference data. True also covers symbols that were left unrolled because they
// were suspended, had no bar, or were closed out on their last trade date.
bool Strategy::settleSymbolBT(const std::string& symbol, StrategyPositionListWrapper& sides, const std::string& date) {
    RefData refData;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, refData);
    if (code != Tavrin::ENO_SUCC) {
        STRATEGY_FAILURE("|symbol get refdata failed. can not get refdata, code = " << Tavrin::eno_message(code)
                                                                                   << "|symbol=" << symbol);
        return false;
    }
    const int32_t day = kiv::RZ_Util::fromString<int32_t>(date);
    // On the last trade date each held side is closed out instead of rolled, at the close price
    // its wrapper stored from the latest valuation. No bar is fetched for that day.
    if (std::to_string(refData.lastTradeDate) == date) {
        STRATEGY_LOG(info, "|lasttradedate symbol: " << symbol);
        for (int32_t side : {PS_LONG, PS_SHORT}) {
            StrategyPositionWrapper& wrapper = sides.getPositionWrapper(side);
            if (!wrapper.hasPosition()) continue;
            _executionManager->forceSettleSymbolPosition(symbol, wrapper.getPositionSide(), wrapper.getClosePrice(),
                                                         kForceSettleRemark);
        }
        return true;
    }
    // A suspended CS symbol keeps its lots, prices and daily fields as they stand.
    if (refData.marketName == kStockMarket && ExFactorUtil::getInstance()->isSuspend(symbol, day)) return true;
    Quote quote;
    if (ResManager::getInstance()->getMarketDataManager(getResName())->getCurrentDailyBar(symbol, quote, day) != 0) {
        STRATEGY_FAILURE("|settlement symbol : " << symbol << " failed,get today KBar fail!date = " << date);
        return true;
    }
    // Outside CS the settlement price wins when it is valid. Without one the bar's close is used,
    // so such a symbol still settles, whereas the live CF path stops.
    if (hasValidSettlementPrice(quote) && refData.marketName != kStockMarket) {
        quote.close = quote.settle;
        setPricesTo(quote, quote.settle);
    } else {
        setPricesTo(quote, quote.close);
    }
    STRATEGY_DEBUG("|" << "settlement symbol: " << symbol << ",settle price = " << quote.settle
                            << ", close price = " << quote.close);
    // No ex-rights step follows here; in a back-test that goes through doStrategyPositionDivi.
    sides.doDailySettlement(quote);
    return true;
}

// ---- dividends ----

void Strategy::doStrategyPositionDivi(const std::string& date, std::map<std::string, double>& cashBySymbol,
                                      std::set<std::string>& changedSymbols) {
    // The names are copied first so that the loop holds no iterator into symbolPositionList while
    // wrappers are fetched and records change.
    std::vector<std::string> symbols;
    for (const auto& entry : _data.getDynamicRun().symbolPositionList) symbols.push_back(entry.first);
    for (const std::string& symbol : symbols) {
        double cash = 0;
        if (!doSymbolPositionDivi(symbol, date, cash)) continue;
        // An event that changes the quantity but pays nothing adds no cash entry, yet the symbol
        // still counts as changed. Neither output container is emptied first, and an existing cash
        // entry for the symbol is overwritten.
        if (!Tavrin::PriceUtil::is_zero(cash)) cashBySymbol[symbol] = cash;
        changedSymbols.insert(symbol);
    }
}

bool Strategy::doSymbolPositionDivi(const std::string& symbol, const std::string& date, double& cash) {
    STRATEGY_DEBUG("|do symbol division,symbol = " << symbol << "|date = " << date);
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != Tavrin::ENO_SUCC) {
        STRATEGY_FAILURE("|symbol no refdata." << symbol);
        return false;
    }
    if (refData.marketName != kStockMarket) return false;
    // Only the long side of a CS symbol is adjusted. The early returns above leave cash alone,
    // which is why the caller sets it to 0 for each symbol.
    return getStrategyPostionWrapperPtr(symbol, PS_LONG)->doSymbolPositionDivi(date, cash);
}

// ---- symbol expiry ----

void Strategy::delExpiredSymbols(const std::vector<std::string>& keepSymbols,
                                 const std::map<std::string, std::set<std::string>>& analyzerSymbols) {
    // Retires the symbols that _data reports as valueless given the keep list. Wrappers and
    // subscriptions are dropped before the instruments leave the dynamic data, and the analyzers'
    // symbol lists are rebuilt at the end.
    std::vector<Instrument> kept;
    for (const std::string& symbol : keepSymbols) {
        Instrument instrument;
        instrument.symbol = symbol;
        kept.push_back(std::move(instrument));
    }
    const std::vector<Instrument> valueless = _data.getValuelessInstruments(kept);
    _data.uninitValuelessInstruments(valueless);
    std::vector<std::string> retired;
    for (const Instrument& instrument : valueless) {
        // Refers to the instrument in the local list and not to the map's key, so it stays valid
        // after the entry is erased below.
        const std::string& symbol = instrument.symbol;
        STRATEGY_LOG(info, "|uninit valueless symbol : " << symbol);
        const auto found = _mSymbol2StrategyPostionListPtr.find(symbol);
        if (found == _mSymbol2StrategyPostionListPtr.end()) {
            // A missing wrapper is logged, but the subscriptions and the remaining cleanup still
            // go ahead.
            STRATEGY_FAILURE("|confused symbol: " << instrument.writeToJsonString() << " no symbol postion");
        } else {
            STRATEGY_DEBUG("|uninit => _mSymbol2StrategyPostionListPtr " << symbol);
            // The wrapper points into position records owned by the strategy data, so it goes
            // before delInstrumentsFromDynamic runs.
            _mSymbol2StrategyPostionListPtr.erase(found);
        }
        unsubscribe(EN_QUOTE, symbol);
        unsubscribe(EN_QUOTE_EX, symbol);
        // Quote events are keyed by symbol alone, position events by account and symbol together,
        // so each pair needs its own key.
        const std::string key = OverallPositionWrapper::makeKey(instrument.accountId, symbol);
        unsubscribe(EN_POSITION_OVERALL_UPDATE_POSID, key);
        unsubscribe(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, key);
        retired.push_back(symbol);
    }
    _data.delInstrumentsFromDynamic(valueless);
    _executionManager->removeSymbols(retired);
    std::map<std::string, AnalyzerDynamicRun> analyzerDynamic;
    for (const auto& [analyzer, symbols] : analyzerSymbols) {
        // Copied from a std::set, so each analyzer's symbols arrive sorted and without duplicates.
        analyzerDynamic[analyzer].symbols.assign(symbols.begin(), symbols.end());
    }
    _data.setAnalyzerDynamic(analyzerDynamic);
    _data.markDynamicRunChanged();
}

}  // namespace algo
