/*
 * Keeps the running books of one symbol's long and short side: lots, average prices, realised and
 * unrealised P&L, margin and market value, held in a SymbolPosition record that the wrapper edits
 * in place. A fill books lots and realised P&L first and then values what is left, while a quote
 * revalues the lots already held. Today's lots and history lots are tracked apart because daily
 * P&L measures history from the previous settlement and today's lots from their own average. Day
 * end merges the two, and an ex-rights event rewrites quantity and average price.
 */
#include "engine/strategy/strategy_position_wrapper.h"

#include <algorithm>
#include <cmath>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/strategy/strategy_log.h"
#include "engine/res/global_config.h"
#include "engine/utils/asset_util.h"
#include "engine/utils/ex_factor_util.h"
#include "engine/utils/quote_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;
using Tavrin::safe_divide;

const std::string kMarketCS = "CS";

std::string numberText(double value) { return kiv::RZ_Util::toString<double>(value); }

// A runMode of 2 or more counts as live here, the same threshold processQuote uses to stop reading
// bar highs and lows. The relaxed load is enough because just the flag's own value is needed, not
// any ordering with other data.
bool liveRun() { return GlobalConfig::getInstance()->runMode.load(std::memory_order_relaxed) >= 2; }

// The valuation fields a flat side must not keep.
void zeroValuation(SymbolPosition& p) {
    // Realised results (posPnL, posDailyPnL) and the lot quantities are not in this list, so a
    // side that goes flat during the day still reports what it earned.
    p.posPrice = 0;
    p.posHigh = 0;
    p.posLow = 0;
    p.posTime = 0;
    p.posUrPnL = 0;
    p.closePrice = 0;
    p.posTradeDate = 0;
    p.posMargin = 0;
    p.posMarketValue = 0;
    p.posDailyPrice = 0;
    p.availableQty = 0;
}

// The quote's previous settlement price for the symbol whose rates these are (one reference-data
// read serves both); 0 without reference data.
double preSettlementPriceOf(const Quote& quote, const SymbolAssetRates& rates) {
    return rates.known ? preSettlementPriceIn(quote, rates.marketName) : 0;
}

// A signed price difference by side: for the long side a - b, for the short side b - a, else 0.
double bySide(int32_t side, double a, double b) {
    if (side == PS_LONG) return a - b;
    if (side == PS_SHORT) return b - a;
    return 0;
}

}  // namespace

// ---- one side ----

bool StrategyPositionWrapper::hasPosition() const { return !PriceUtil::is_zero(position->posQty); }

// Multiplying a price difference by this makes a gain positive on either side: a short entered at
// 10 and priced at 9 gives (9 - 10) * -1 = +1. Unlike bySide, a side that is neither long nor
// short is treated as short.
double StrategyPositionWrapper::direction() const { return position->positionSide == PS_LONG ? 1.0 : -1.0; }

// Order matters: averages and closeLots need the quantity held before the fill, availability and
// the flat reset need the one after it, and the valuation runs last on the final lots.
double StrategyPositionWrapper::processExecution(const ExecutionWrapperPtr& execution, int64_t timeMs,
                                                 const Quote& quote) {
    const BaseOrder& fill = execution->execution.baseOrder;
    KIV_CLOG("logic", info) << fill.strategyId << "|processExecution ! " << execution->toString() << std::endl;
    SymbolPosition& p = *position;
    // The first fill into a flat side starts a new holding, so high and low begin at the fill
    // price and not at an earlier holding's extremes. The trade date comes from the quote, not
    // from the fill.
    if (PriceUtil::is_zero(p.posQty)) {
        p.posHigh = fill.price;
        p.posLow = fill.price;
        p.posTime = timeMs;
        p.posTradeDate = quote.tradeDate;
        p.availableQty = 0;
    }
    const double qty = fill.qty;
    const double price = fill.price;
    const bool opening = fill.positionEffect == PE_OPEN;
    double realised = 0;
    if (opening) {
        // Quantity-weighted average over the old quantity, so it must run before posQty changes:
        // 100 held at 10 plus 100 bought at 12 gives (1000 + 1200) / 200 = 11.
        p.posPrice = safe_divide(std::fabs(p.posQty) * p.posPrice + price * qty, std::fabs(p.posQty) + qty);
        // The same average over today's lots alone, again before posDailyQty grows. closeLots
        // later uses it to separate the history average from posPrice.
        p.posDailyPrice =
            safe_divide(std::fabs(p.posDailyQty) * p.posDailyPrice + price * qty, std::fabs(p.posDailyQty) + qty);
        p.posDailyQty += qty;
    } else {
        // closeLots lowers the history and daily lots but leaves posQty alone, because it still
        // needs the full quantity to work out the history average. The subtraction follows below.
        // posPrice is not changed by a close.
        closeLots(std::fabs(qty), price, quote, realised);
        KIV_CLOG("logic", debug) << "tradedate = " << fill.tradeDate << "|pnl = " << realised
                                 << "|getDailyPnL = " << p.posDailyPnL << "|price: " << price
                                 << "|close:" << (quote.preSettle == 0 ? quote.preClose : quote.preSettle)
                                 << std::endl;
    }
    p.posQty += opening ? qty : -qty;
    // Needs both posQty and posDailyQty already updated. It comes before the flat reset, which
    // sets availableQty to 0 again when nothing is left.
    updateAvailableQty();
    resetWhenFlat();
    if (p.posQty < 0) ALGO_LOG_FAILURE("unexpected qty, qty = " << p.posQty);
    valueAfterFill(quote, direction());
    return realised;
}

// History lots first, against their own average G for the realised P&L and against the
// previous settlement R for today's P&L; then today's lots against their average.
void StrategyPositionWrapper::closeLots(double closeQty, double price, const Quote& quote, double& realised) {
    SymbolPosition& p = *position;
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    const double dir = direction();
    // posPrice blends all lots, so the history average is found by taking today's cost out of the
    // total. With 100 history and 100 daily lots, posPrice 11 and posDailyPrice 12, it is (200 *
    // 11 - 100 * 12) / 100 = 10. With no history lots the division is skipped.
    const double historyPrice =
        p.posHistoryQty == 0 ? 0 : (p.posQty * p.posPrice - (p.posQty - p.posHistoryQty) * p.posDailyPrice) /
                                       p.posHistoryQty;
    // The previous close stands in when the quote carries no previous settlement price.
    const double reference = quote.preSettle == 0 ? quote.preClose : quote.preSettle;
    // History lots have two results. For 100 long lots with average 10, reference 11 and price 12,
    // at a unit value of 1, the realised P&L is 200 but today's share is 100, since the other 100
    // was earned on earlier days.
    const double dHistory = (price - historyPrice) * dir;
    const double dReference = (price - reference) * dir;
    const double dDay = (price - p.posDailyPrice) * dir;
    // History covers the whole close, so today's lots and their average stay untouched.
    if (p.posHistoryQty >= closeQty) {
        p.posHistoryQty -= closeQty;
        p.posDailyPnL += rates.contractValue(closeQty, dReference);
        realised = rates.contractValue(closeQty, dHistory);
        p.posPnL += realised;
        return;
    }
    // The close uses up all history and continues into today's lots: closing 150 against 100
    // history and 80 daily takes 100 and then 50, leaving 30 daily lots. With no history the first
    // part books zero quantity.
    const double history = p.posHistoryQty;
    const double rest = closeQty - history;
    p.posDailyPnL += rates.contractValue(history, dReference);
    realised = rates.contractValue(history, dHistory);
    p.posPnL += rates.contractValue(history, dHistory);
    p.posHistoryQty = 0;
    double today = rest;
    // If 90 remain to close but 80 daily lots exist, P&L is booked on 80. The caller still
    // subtracts the full fill quantity from posQty, which can then turn negative and is logged
    // there.
    if (rest > p.posDailyQty) {
        ALGO_LOG_FAILURE("unexpected qty:" << p.posDailyQty << "|remain qty:" << rest);
        today = p.posDailyQty;  // the excess is not booked
    }
    // Today's lots have one cost, their own average, so the same amount goes into the daily, the
    // realised and the cumulative P&L.
    const double dayPnL = rates.contractValue(today, dDay);
    p.posDailyPnL += dayPnL;
    realised += dayPnL;
    p.posPnL += dayPnL;
    p.posDailyQty -= today;
}

void StrategyPositionWrapper::resetWhenFlat() {
    if (PriceUtil::is_zero(position->posQty)) zeroValuation(*position);
}

void StrategyPositionWrapper::valueAfterFill(const Quote& quote, double dir) {
    SymbolPosition& p = *position;
    // The lots and realised P&L are already booked at this point, so an unusable quote costs just
    // the valuation: margin, market value and the daily figures keep their former values.
    if (!isValid(quote)) {
        ALGO_LOG_FAILURE("unexpected quote, quote=" << quote.writeToJsonString());
        return;
    }
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    const double valuation = getValuationPrice(quote);
    if (PriceUtil::valid_price(valuation) && !PriceUtil::is_zero(p.posQty)) {
        p.posMargin = rates.marginValue(symbol, p.posQty, valuation);
        p.posMarketValue = rates.marketValue(p.posQty, valuation);
    }
    p.posDailyUrPnL = rates.contractValue(p.posDailyQty, (valuation - p.posDailyPrice) * dir);
    // Without history lots the figure must be cleared explicitly, or the amount from lots just
    // closed would stay in the daily total. With history lots but no valid previous settlement
    // price, the last figure is kept.
    if (PriceUtil::is_zero(p.posHistoryQty)) {
        p.posHistoryUrPnL = 0;
    } else {
        const double preSettlement = preSettlementPriceOf(quote, rates);
        if (PriceUtil::valid_price(preSettlement)) {
            p.posHistoryUrPnL = rates.contractValue(p.posHistoryQty, (valuation - preSettlement) * dir);
        }
    }
    KIV_CLOG("logic", debug) << "getDailyPnL = " << p.posDailyPnL << ",getDailyUrPnL = " << p.posDailyUrPnL
                             << ", getPosHistoryUrPnL = " << p.posHistoryUrPnL << std::endl;
    // Today's total has three parts: unrealised on today's lots, realised today, and unrealised on
    // history lots since the previous settlement. posUrPnL is not refreshed here; processQuote
    // does that.
    p.posDailyOverallPnL = p.posDailyUrPnL + p.posDailyPnL + p.posHistoryUrPnL;
}

double StrategyPositionWrapper::processQuote(const Quote& quote, bool& positionChanged, bool& pnlChanged) {
    SymbolPosition& p = *position;
    if (logicDebugOn()) {  // the side's name is built only for a written line
        KIV_CLOG("logic", debug) << "process quote|symbol = " << quote.symbol << "|position side = "
                                 << toString(static_cast<PositionSide>(p.positionSide)) << std::endl;
    }
    if (!isValid(quote)) return 0;
    positionChanged = false;
    pnlChanged = false;
    if (PriceUtil::is_zero(p.posQty)) {
        // Reports a change once after the side goes flat with extremes still set. zeroValuation
        // then clears them, so the next quote on the flat side reports none.
        positionChanged = !PriceUtil::is_zero(p.posHigh) || !PriceUtil::is_zero(p.posLow);
        zeroValuation(p);
        return 0;
    }
    // A bar's high and low are used just below run mode 2 and for a quote with a time span.
    // Otherwise the last price serves as both.
    const bool barRange = GlobalConfig::getInstance()->runMode.load(std::memory_order_relaxed) < 2 &&
                          quote.timeSpan != 0;
    const double high = barRange ? quote.high : quote.last;
    const double low = barRange ? quote.low : quote.last;
    // Zero means not set yet. A new high is never stored below the average price: with posPrice 10
    // and a first high of 9.8, posHigh becomes 10.
    if (PriceUtil::is_zero(p.posHigh) || PriceUtil::greater_than(high, p.posHigh)) {
        p.posHigh = PriceUtil::greater_than(high, p.posPrice) ? high : p.posPrice;
    }
    // Mirrors the high: a new low is capped at the average price, so posPrice 10 and a first low
    // of 10.2 give 10.
    if (PriceUtil::is_zero(p.posLow) || PriceUtil::less_than(low, p.posLow)) {
        p.posLow = PriceUtil::is_zero(p.posPrice) || PriceUtil::less_than(low, p.posPrice) ? low : p.posPrice;
    }
    positionChanged = true;

    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    const double valuation = getValuationPrice(quote);
    if (PriceUtil::valid_price(valuation)) {
        // Measured over the whole quantity from the average entry price, unlike the daily figures
        // below, which split the lots and use the previous settlement for history.
        const double urPnL = p.positionSide == PS_LONG ? rates.contractValue(p.posQty, valuation - p.posPrice)
                                                       : rates.contractValue(p.posQty, p.posPrice - valuation);
        KIV_CLOG("logic", debug) << "process quote|last(close)price = " << valuation << "|avx price = " << p.posPrice
                                 << "|qty = " << p.posQty << "|symbol = " << symbol << "|urPnL = " << urPnL
                                 << std::endl;
        // Moves within the price tolerance neither overwrite posUrPnL nor raise the flag, so small
        // steps are compared with the last stored value and not lost one by one.
        if (!PriceUtil::equal(urPnL, p.posUrPnL)) {
            p.posUrPnL = urPnL;
            pnlChanged = true;
        }
    }
    p.closePrice = valuation;
    p.posMargin = rates.marginValue(symbol, p.posQty, valuation);
    p.posMarketValue = rates.marketValue(p.posQty, valuation);
    // With a unit value of 1, 100 history lots, previous settlement 10, 50 lots bought today at 11
    // and a valuation of 12, today's lots give 50 and history gives 200, so 250 before realised
    // P&L.
    p.posDailyUrPnL = rates.contractValue(p.posDailyQty, bySide(p.positionSide, valuation, p.posDailyPrice));
    const double preSettlement = preSettlementPriceOf(quote, rates);
    p.posPrePrice = preSettlement;
    if (PriceUtil::valid_price(preSettlement)) {
        p.posHistoryUrPnL = rates.contractValue(p.posHistoryQty, bySide(p.positionSide, valuation, preSettlement));
    }
    p.posDailyOverallPnL = p.posDailyUrPnL + p.posDailyPnL + p.posHistoryUrPnL;
    return p.posDailyOverallPnL;
}

void StrategyPositionWrapper::doDailySettlement(const Quote& quote) {
    SymbolPosition& p = *position;
    // The roll comes before the price check, so lots turn into history even on a day without a
    // settlement price. With no daily lots left, closeLots finds a history average equal to
    // posPrice.
    p.posHistoryQty = p.posQty;
    p.posDailyQty = 0;
    p.posDailyOverallPnL = 0;
    p.posDailyPnL = 0;
    p.posDailyUrPnL = 0;
    p.posDailyPrice = 0;
    p.posHistoryUrPnL = 0;
    p.posPrePrice = 0;
    p.availableQty = p.posQty;
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    const double settlement = rates.known ? settlementPriceIn(quote, rates.marketName) : 0;
    // Returning here leaves posUrPnL, close price, margin and market value at their last
    // valuation, while the daily fields are already 0.
    if (!PriceUtil::valid_price(settlement)) {
        KIV_CLOG("logic", warn) << "doDailySettlement, symbol = " << symbol << ", invalid price" << std::endl;
        return;
    }
    const double urPnL = p.positionSide == PS_LONG ? rates.contractValue(p.posQty, settlement - p.posPrice)
                                                   : rates.contractValue(p.posQty, p.posPrice - settlement);
    p.posUrPnL = urPnL;
    p.posHistoryUrPnL = urPnL;
    p.closePrice = settlement;
    p.posMargin = rates.marginValue(symbol, p.posQty, settlement);
    p.posMarketValue = rates.marketValue(p.posQty, settlement);
}

void StrategyPositionWrapper::doDailyDivide(int32_t date, const ExFactor& exFactor) {
    SymbolPosition& p = *position;
    // applyDivide divides by the old price, so a side without quantity or average price must stop
    // here.
    if (PriceUtil::is_zero(p.posQty) || PriceUtil::is_zero(p.posPrice)) return;
    double newQty = 0;
    double exPrice = 0;
    double cash = 0;
    ExFactorUtil::calcDiviByExFactor(exFactor, p.posQty, newQty, exPrice, cash, false);
    if (PriceUtil::is_zero(newQty)) {
        ALGO_LOG_FAILURE("symbol: " << symbol << "division failed. outQty is 0");
        return;
    }
    const std::string dateText = kiv::RZ_Util::toString<int>(date) + "-" + std::to_string(exFactor.exDate);
    applyDivide(newQty, cash, kiv::RZ_Util::toString<int>(date), dateText, nullptr);
}

bool StrategyPositionWrapper::doSymbolPositionDivi(const std::string& date, double& cash) {
    SymbolPosition& p = *position;
    if (PriceUtil::is_zero(p.posQty) || PriceUtil::is_zero(p.posPrice)) return false;
    cash = 0;
    const int64_t dayStartMs = Tavrin::TimeUtil::date_to_ms(date);
    double newQty = 0;
    double exPrice = 0;
    // The lookup may have written to cash before failing, so each failing path below puts it back
    // to 0 for the caller.
    if (ExFactorUtil::getInstance()->calcDivi(symbol, dayStartMs, p.posQty, newQty, exPrice, cash, false) !=
        Tavrin::ENO_SUCC) {
        cash = 0;
        return false;
    }
    if (PriceUtil::is_zero(newQty)) {
        cash = 0;
        ALGO_LOG_FAILURE("symbol: " << symbol << "division failed. outQty is 0");
        return false;
    }
    std::string compact = date;
    // Both date forms become digits only, because the suspension check in applyDivide takes the
    // day as a YYYYMMDD number.
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    const int32_t day = kiv::RZ_Util::fromString<int>(compact);
    applyDivide(newQty, cash, date, compact, &day);
    return true;
}

void StrategyPositionWrapper::applyDivide(double newQty, double cash, const std::string& logDate,
                                          const std::string& reportDate, const int32_t* lookedUpDay) {
    SymbolPosition& p = *position;
    const bool fromLookup = lookedUpDay != nullptr;
    const double oldQty = p.posQty;
    const double oldPrice = p.posPrice;
    KIV_CLOG("logic", info) << "division|symbol = " << symbol << ",date=" << logDate
                            << ",outQty = " << newQty << ",inQty = " << oldQty << ",symbolCashDiff = " << cash
                            << std::endl;
    // Total cost less the cash received is spread over the new quantity: 100 at 10 with cash 50
    // and 200 after the event gives (1000 - 50) / 200 = 4.75. Callers have already ruled out a
    // zero newQty and a zero old price.
    const double newPrice = safe_divide(oldPrice * oldQty - cash, newQty);
    const double ratio = safe_divide(newPrice, oldPrice);
    const std::string report = symbol + " 在 " + reportDate + " 发生了除权.\n" + "除权前仓位: " + numberText(oldQty) +
                               ",入仓平均价: " + numberText(oldPrice) + "\n" + "除权后仓位: " + numberText(newQty) +
                               ",入仓平均价: " + numberText(newPrice) + ",分红:" + numberText(cash);
    p.posPrice = newPrice;
    // High and low shrink by the same ratio as the average, so they stay comparable with it: at
    // ratio 0.475 a high of 12 becomes 5.7.
    p.posHigh *= ratio;
    p.posLow *= ratio;
    p.posQty = newQty;
    p.availableQty = newQty;
    p.posMargin -= cash;
    p.posMarketValue -= cash;
    if (!fromLookup) p.posHistoryQty = newQty;
    if (!fromLookup || ExFactorUtil::getInstance()->isSuspend(symbol, *lookedUpDay)) {
        // Must follow the updates of market value and quantity, since it divides one by the other.
        // A looked-up event on a day the symbol trades leaves the close price to the next quote.
        p.closePrice = safe_divide(p.posMarketValue, p.posQty);
    }
    if (fromLookup) {
        if (logicDebugOn()) {
            KIV_CLOG("logic", debug) << "division end|symbol = " << symbol << "|_position=" << p.writeToJsonString()
                                     << std::endl;
        }
    } else {
        KIV_CLOG("logic", debug) << "division end|symbol = " << symbol << std::endl;
    }
    if (liveRun()) {
        KIV_CLOG("logic", any) << report << std::endl;
    } else {
        KIV_CLOG("logic", debug) << report << std::endl;
    }
}

void StrategyPositionWrapper::updateAvailableQty() {
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    if (!rates.known) return;
    SymbolPosition& p = *position;
    // With 300 held and 100 of them bought today, a CS side has 200 available.
    p.availableQty = rates.marketName == kMarketCS ? p.posQty - p.posDailyQty : p.posQty;
}

void StrategyPositionWrapper::clearPosition() {
    // Does not set posQty, so it is meant for a side that is already flat; the settlement loops
    // check hasPosition first.
    SymbolPosition& p = *position;
    zeroValuation(p);
    p.posHistoryQty = 0;
    p.posDailyQty = 0;
    p.posDailyOverallPnL = 0;
    p.posDailyPnL = 0;
    p.posDailyUrPnL = 0;
    p.posHistoryUrPnL = 0;
    p.posPrePrice = 0;
}

// ---- both sides ----

StrategyPositionListWrapper::StrategyPositionListWrapper(const std::string& symbol, SymbolPositionList& list)
    : longSide(symbol, list.longPosition), shortSide(symbol, list.shortPosition) {
    list.longPosition.positionSide = PS_LONG;
    list.shortPosition.positionSide = PS_SHORT;
}

double StrategyPositionListWrapper::processQuote(const Quote& quote, bool& positionChanged, bool& pnlChanged) {
    // Each side needs flags of its own, because a valid quote resets them to false at the start.
    // Shared flags would let the short side wipe out a change seen on the long side. The caller's
    // flags are never cleared here, so they must start as false.
    bool longMoved = false;
    bool longPnL = false;
    longSide.processQuote(quote, longMoved, longPnL);
    bool shortMoved = false;
    bool shortPnL = false;
    const double result = shortSide.processQuote(quote, shortMoved, shortPnL);
    if (longMoved || shortMoved) positionChanged = true;
    if (longPnL || shortPnL) pnlChanged = true;
    return result;
}

void StrategyPositionListWrapper::doDailySettlement(const Quote& quote) {
    longSide.doDailySettlement(quote);
    shortSide.doDailySettlement(quote);
}

void StrategyPositionListWrapper::doDailyDivide(int32_t date, const ExFactor& exFactor) {
    longSide.doDailyDivide(date, exFactor);
    shortSide.doDailyDivide(date, exFactor);
}

void StrategyPositionListWrapper::clearPosition() {
    longSide.clearPosition();
    shortSide.clearPosition();
}

}  // namespace algo
