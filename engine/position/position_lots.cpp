/*
 * Creates, revalues, splits and closes single lots. A lot starts from a fill, priced with a
 * LotPricing that holds one reading of its symbol's reference data, and is then revalued in place
 * as prices arrive. The T+N rule runs alongside: a first available trade day is fixed when the lot
 * is made, and later checks release the quantity once that day is reached. A close pairs a lot,
 * split to size if need be, with the closing fill. Nothing here locks a lot, so callers must keep
 * other threads away from it while it changes.
 */
#include "engine/position/position_lots.h"

#include <cmath>

#include "common/eno_codes.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/base/request_payload.h"
#include "engine/res/id_gen_ex.h"
#include "engine/utils/asset_util.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {
namespace {

// The two reference-data fields of the T+N rule; false without reference data.
bool readTPlus(const std::string& symbol, int32_t& tplus, std::string& tradeMarket) {
    // Both fields are copied inside the callback, so nothing refers to the reference data after
    // the read. When it returns false the outputs keep the caller's values.
    return RefDataManager::getInstance()->readRefData(symbol, [&](const RefData& ref) {
        tplus = ref.tplus;
        tradeMarket = ref.tradeMarket;
    });
}

// Reads the symbol's rates on each call, for recalcDynamic, which has no LotPricing at hand.
void setValueAt(OpenPosition& p, double price) {
    p.marketValue = AssetUtil::calculateMarketValue(p.symbol, p.qty, price);
    p.margin = AssetUtil::calculateMarginValue(p.symbol, p.qty, price);
    p.lastPrice = price;
}

// setValueAt's values with the rates read beforehand (AssetUtil computes them the same way).
// In line: it runs for every lot of every quote.
[[gnu::always_inline]] inline void setValueAt(OpenPosition& p, double price, const SymbolAssetRates& rates) {
    p.marketValue = rates.marketValue(p.qty, price);
    p.margin = rates.marginValue(p.symbol, p.qty, price);
    p.lastPrice = price;
}

}  // namespace

// The symbol is filled in even when no reference data is found, so a match on symbol alone does
// not prove the rates usable. That is what rates.known tells, and it is set only inside the
// callback.
LotPricing LotPricing::of(const std::string& symbol) {
    LotPricing pricing;
    pricing.symbol = symbol;
    LotPricing* out = &pricing;
    RefDataManager::getInstance()->readRefData(symbol, [out](const RefData& ref) {
        out->rates.known = true;
        out->rates.valuePerUnit = ref.valuePerUnit;
        out->rates.marginRate = ref.marginRate;
        out->rates.marketName = ref.marketName;
        out->tplus = ref.tplus;
        out->tradeMarket = ref.tradeMarket;
    });
    return pricing;
}

// Copies the record only. The wrapper's own availableTradeDay and lastCalcAvailableQtyTime start
// afresh, so a copy meant to stay open needs its trade day worked out again.
OpenPositionWrapperPtr OpenPositionWrapper::makeCopy(const OpenPosition& record) {
    auto lot = std::make_shared<OpenPositionWrapper>();
    lot->position = record;
    return lot;
}

OpenPositionWrapperPtr OpenPositionWrapper::makeFromExecution(const ExecutionWrapper& execution, double qty,
                                                              int64_t time) {
    const BaseOrder& fill = execution.execution.baseOrder;
    return makeFromFill(fill, qty, time, LotPricing::of(fill.symbol));
}

// The pricing must be that of the fill's symbol: the values and the trade day below use it without
// checking. Quantity and time are passed separately and may differ from the fill's, but the lot
// always carries the fill's whole commission.
OpenPositionWrapperPtr OpenPositionWrapper::makeFromFill(const BaseOrder& fill, double qty, int64_t time,
                                                         const LotPricing& pricing) {
    auto lot = std::make_shared<OpenPositionWrapper>();
    OpenPosition& p = lot->position;
    // Each call draws a new id, including for a lot made only to be logged.
    p.id = IdGenEx::getInstance()->nextPositionId();
    p.userId = fill.userId;
    p.accountId = fill.accountId;
    p.symbol = fill.symbol;
    p.orderSide = fill.side;
    p.positionSide = fill.positionSide;
    p.positionEffect = fill.positionEffect;
    p.tradeAccount = fill.tradeAccount;
    p.commission = fill.commission;
    p.tradeDate = fill.tradeDate;
    p.strategyId = fill.strategyId;
    p.created = time;
    p.price = fill.price;
    // Opening and last price start equal, so the new lot is valued at its own cost until a price
    // arrives.
    p.lastPrice = fill.price;
    p.qty = qty;
    p.lastExDate = 0;
    // Has to come before the quantity check, which compares the current trade date with this day.
    if (pricing.rates.known) lot->setAvailableTradeDay(pricing.tplus, pricing.tradeMarket);
    lot->calcAvailableQty(time, pricing);
    p.marketValue = pricing.rates.marketValue(qty, fill.price);
    p.margin = pricing.rates.marginValue(p.symbol, qty, fill.price);
    return lot;
}

// The record goes in first because the trade day is derived from its symbol and trade date, and
// the quantity check in turn needs the trade day.
void OpenPositionWrapper::init(const OpenPosition& record, int64_t time) {
    position = record;
    calcAvailableTradeDay();
    calcAvailableQty(time);
}

void OpenPositionWrapper::calcAvailableTradeDay() {
    int32_t tplus = 0;
    std::string market;
    if (!readTPlus(position.symbol, tplus, market)) return;
    setAvailableTradeDay(tplus, market);
}

// Steps forward one trading day per unit of tplus, starting at the trade date. With tplus 1, a lot
// traded on a Friday gets the market's next trading day, usually Monday; with tplus 0 it gets the
// trade date itself.
void OpenPositionWrapper::setAvailableTradeDay(int32_t tplus, const std::string& market) {
    availableTradeDay = position.tradeDate;
    auto* sessions = MarketSessionManager::getInstance();
    for (int32_t i = 0; i < tplus; ++i) availableTradeDay = sessions->getNextTradingDay(market, availableTradeDay);
    KIV_CLOG("logic", info) << "symbol: " << position.symbol << " avaiable trade day: " << availableTradeDay
                            << std::endl;
}

// Reads the reference data afresh on every call. Without any, the available quantity stays as it
// was.
void OpenPositionWrapper::calcAvailableQty(int64_t quoteTime) {
    int32_t tplus = 0;
    std::string market;
    if (!readTPlus(position.symbol, tplus, market)) return;
    checkAvailableQty(quoteTime, tplus, market);
}

void OpenPositionWrapper::calcAvailableQty(int64_t quoteTime, const LotPricing& pricing) {
    // Pricing of another symbol would apply the wrong T+N rule, so the lot's own is read instead.
    if (pricing.symbol != position.symbol) return calcAvailableQty(quoteTime);
    if (!pricing.rates.known) return;
    checkAvailableQty(quoteTime, pricing.tplus, pricing.tradeMarket);
}

// Below tplus 1 the whole quantity is available at once. Otherwise it is released in full when the
// trade date at quoteTime reaches availableTradeDay; until then it is left alone, and this method
// never lowers it to 0.
void OpenPositionWrapper::checkAvailableQty(int64_t quoteTime, int32_t tplus, const std::string& market) {
    KIV_CLOG("logic", debug) << "calcAvailableQty quoteTimeStamp begin: " << quoteTime
                             << ", lastCalcAvailableQtyTime: " << lastCalcAvailableQtyTime
                             << "|current availableQty=" << position.availableQty << std::endl;
    if (tplus < 1) {
        position.availableQty = position.qty;
    } else if (quoteTime - lastCalcAvailableQtyTime > kAvailableQtyRecheckMs) {
        // Stamped whether or not the check releases the quantity, so the session lookup runs at
        // most once per interval for a lot. A quote time earlier than the last check gives a
        // negative difference and is skipped.
        lastCalcAvailableQtyTime = quoteTime;
        if (MarketSessionManager::getInstance()->getTradeDateByTime(quoteTime, market) >= availableTradeDay)
            position.availableQty = position.qty;
    }
    KIV_CLOG("logic", debug) << "calcAvailableQty quoteTimeStamp end: " << quoteTime
                             << ", lastCalcAvailableQtyTime: " << lastCalcAvailableQtyTime
                             << "|current availableQty=" << position.availableQty << std::endl;
}

double OpenPositionWrapper::updateDynamic(double curPrice, double lastPrice, const std::string& currency,
                                          int64_t quoteTime) {
    return updateDynamic(curPrice, lastPrice, currency, quoteTime, LotPricing::of(position.symbol));
}

// The two prices feed separate profits: curPrice gives urPnL, lastPrice gives lastUrPnL as well as
// market value and margin. An invalid price leaves its own profit at the earlier figure. Returns
// the lot's new margin.
double OpenPositionWrapper::updateDynamic(double curPrice, double lastPrice, const std::string& currency,
                                          int64_t quoteTime, const LotPricing& pricing) {
    // The fallback passes pricing built from the lot's own symbol, so the second call passes this
    // test and does not recurse again.
    if (pricing.symbol != position.symbol)
        return updateDynamic(curPrice, lastPrice, currency, quoteTime, LotPricing::of(position.symbol));
    const SymbolAssetRates& rates = pricing.rates;
    OpenPosition& p = position;
    if (Tavrin::PriceUtil::valid_price(curPrice)) {
        KIV_CLOG("logic", debug) << "PositionKeeper::updateDynamic, cur price  = " << curPrice << "|in = " << p.price
                                 << "|qty = " << p.qty << std::endl;
        p.urPnL = rates.contractValue(p.qty, (curPrice - p.price) * sideSign());
        // The plain profit and the one adjusted to the given account currency are kept side by
        // side; account totals are built from the adjusted one.
        p.acUrPnL = AssetUtil::adjustProfit(currency, p.symbol, p.urPnL);
    }
    if (Tavrin::PriceUtil::valid_price(lastPrice)) {
        KIV_CLOG("logic", debug) << "PositionKeeper::updateDynamic, last price  = " << lastPrice
                                 << "|in = " << p.price << "|qty = " << p.qty << std::endl;
        p.lastUrPnL = rates.contractValue(p.qty, (lastPrice - p.price) * sideSign());
        p.acLastUrPnL = AssetUtil::adjustProfit(currency, p.symbol, p.lastUrPnL);
    }
    // The symbols are the same (checked above): the T+N re-check straight away.
    if (rates.known) recheckAvailableQty(quoteTime, pricing, logicWrites(kiv::kLogDebug));
    setValueAt(p, lastPrice, rates);
    return p.margin;
}

// The shorter path for when current and last price are the same. Unlike updateDynamic it does not
// test the price, so the caller must pass a valid one. For pricing of another symbol it hands over
// to updateDynamic.
double OpenPositionWrapper::updateDynamicAt(double price, const std::string& currency, int64_t quoteTime,
                                            const LotPricing& pricing) {
    OpenPosition& p = position;
    if (pricing.symbol != p.symbol)
        return updateDynamic(price, price, currency, quoteTime, pricing);
    // The two profits are the same computation at the same price.
    const double profit = pricing.rates.contractValue(p.qty, (price - p.price) * sideSign());
    p.urPnL = p.lastUrPnL = profit;
    p.acUrPnL = p.acLastUrPnL = AssetUtil::adjustProfit(currency, p.symbol, profit);
    recheckAvailableQty(quoteTime, pricing, false);
    setValueAt(p, price, pricing.rates);
    return p.margin;
}

// Relies on the caller having matched the pricing to the lot's symbol. With tplus 1 and a check
// made within the interval, neither branch applies and the quantity stays as it is. Passing logged
// as true forces the full check so that its debug lines appear.
void OpenPositionWrapper::recheckAvailableQty(int64_t quoteTime, const LotPricing& pricing, bool logged) {
    // checkAvailableQty's outcomes that write no line and look up no session, taken here as it
    // would take them.
    if (logged || (pricing.tplus >= 1 && quoteTime - lastCalcAvailableQtyTime > kAvailableQtyRecheckMs))
        checkAvailableQty(quoteTime, pricing.tplus, pricing.tradeMarket);
    else if (pricing.tplus < 1)
        position.availableQty = position.qty;
}

// Recomputes only the last-price figures; urPnL and acUrPnL keep their earlier values.
double OpenPositionWrapper::recalcDynamic(double price, const std::string& currency) {
    OpenPosition& p = position;
    KIV_CLOG("logic", info) << "PositionKeeper::updateDynamic, last price  = " << price << "|in = " << p.price
                            << "|qty = " << p.qty << std::endl;
    p.lastUrPnL = AssetUtil::calculateContractValue(p.symbol, p.qty, (price - p.price) * sideSign());
    p.acLastUrPnL = AssetUtil::adjustProfit(currency, p.symbol, p.lastUrPnL);
    // Makes the whole quantity available without consulting the T+N rule, so this is no substitute
    // for updateDynamic on an ordinary quote.
    p.availableQty = p.qty;
    setValueAt(p, price);
    return p.margin;
}

// Cuts qty off this lot and returns it as a separate one with the same id, sharing the commission
// in proportion. Splitting 4 from a lot of 10 with commission 5 gives a part of 4 with commission
// 2 and leaves 6 with commission 3.
OpenPositionWrapperPtr OpenPositionWrapper::split(double qty) {
    // Thrown before either lot is touched, so a failed split changes nothing. A qty equal to the
    // lot's is allowed and leaves this one at 0.
    if (Tavrin::PriceUtil::less_than(position.qty, qty)) {
        KIV_CLOG("logic", error) << " qty error!qty=" << qty << "|open qty=" << position.qty << std::endl;
        KIV_CLOG("error", error) << " qty error!qty=" << qty << "|open qty=" << position.qty << std::endl;
        throw PositionException("error qty !", kiv::KitCode{Tavrin::ENO_POSITION_CONFLICT_PARAM});
    }
    OpenPositionWrapperPtr part = makeCopy(position);
    // A lot of quantity 0 carries no commission left to share.
    const double share = Tavrin::PriceUtil::is_zero(position.qty) ? 1.0 : std::fabs(qty / position.qty);
    part->position.commission = share * position.commission;
    // Subtracting the part's commission, rather than working out a second share, keeps the two
    // adding up to the original.
    position.commission -= part->position.commission;
    part->position.qty = qty;
    position.qty -= qty;
    position.availableQty = position.qty;
    return part;
}

ClosedPositionWrapperPtr ClosedPositionWrapper::make(const OpenPositionWrapper& lot, const ExecutionWrapper& execution,
                                                     const AccountWrapper& account) {
    return make(lot, execution.execution.baseOrder, account, AssetUtil::ratesOf(lot.position.symbol));
}

// Closes the lot's whole quantity. Account, symbol, trade account and strategy come from the lot,
// while the sides and the effect come from the closing fill. The rates must be those of the lot's
// symbol.
ClosedPositionWrapperPtr ClosedPositionWrapper::make(const OpenPositionWrapper& lot, const BaseOrder& fill,
                                                     const AccountWrapper& account, const SymbolAssetRates& rates) {
    const OpenPosition& open = lot.position;
    auto closed = std::make_shared<ClosedPositionWrapper>();
    ClosedPosition& c = closed->position;
    c.id.reserve(open.id.size() + 1 + fill.id.size());  // one allocation for the three parts
    // Lot id and fill id together tell apart the several lots one fill closes, and the several
    // fills that close one lot in parts: lot 7 closed by fill 12 becomes 7-12.
    c.id.append(open.id).append("-").append(fill.id);
    c.orderSide = fill.side;
    c.positionSide = fill.positionSide;
    c.positionEffect = fill.positionEffect;
    c.qty = open.qty;
    c.accountId = open.accountId;
    c.userId = open.userId;
    c.symbol = open.symbol;
    c.tradeAccount = open.tradeAccount;
    c.strategyId = open.strategyId;
    c.opened = open.created;
    c.closed = fill.created;
    // The closing commission is shared by quantity: a fill of 10 with commission 5 that closes a
    // lot of 4 puts 2 on it. The test keeps a fill of quantity 0 from dividing by zero.
    const double closingCommission =
        Tavrin::PriceUtil::is_zero(fill.qty) ? 0.0 : std::fabs(open.qty / fill.qty) * fill.commission;
    // The lot's own order side decides which leg was the opening one. A lot not opened by a buy is
    // taken as sold first and bought back by the fill.
    if (open.orderSide == OS_BUY) {
        c.buyPrice = open.price;
        c.buyTradeDate = open.tradeDate;
        c.buyCommission = open.commission;
        c.buyTime = open.created;
        c.sellPrice = fill.price;
        c.sellTradeDate = fill.tradeDate;
        c.sellCommission = closingCommission;
        c.sellTime = fill.created;
    } else {
        c.buyPrice = fill.price;
        c.buyTradeDate = fill.tradeDate;
        c.buyCommission = closingCommission;
        c.buyTime = fill.created;
        c.sellPrice = open.price;
        c.sellTradeDate = open.tradeDate;
        c.sellCommission = open.commission;
        c.sellTime = open.created;
    }
    // Sell minus buy needs no sign for the side: bought at 100 and sold at 110, or sold at 110 and
    // bought back at 100, both give 10 per unit.
    c.PnL = rates.contractValue(c.qty, c.sellPrice - c.buyPrice);
    c.acPnL = AssetUtil::adjustProfit(account.account.currency, c.symbol, c.PnL);
    return closed;
}

}  // namespace algo
