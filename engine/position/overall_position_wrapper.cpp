#include "engine/position/overall_position_wrapper.h"

#include "common/eno_codes.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace algo {
namespace {

// The average of price over qty added to a running average; a zero quantity leaves it alone,
// so a zero-quantity record cannot divide by zero.
void addToAverage(double qty, double price, double& totalQty, double& average) {
    if (Tavrin::PriceUtil::is_zero(qty)) return;
    average = Tavrin::safe_divide(qty * price + totalQty * average, qty + totalQty);
    totalQty += qty;
}

[[noreturn]] void unknownSide(const char* what, const std::string& sideText) {
    KIV_CLOG("error", error) << what << sideText << std::endl;
    throw PositionException("unkown openposition effect!", kiv::KitCode{Tavrin::ENO_POSITION_CONFLICT_PARAM});
}

// The side's profit, value, margin and available quantity of one lot.
void addLotDynamics(OverallPosition& o, const OpenPosition& lot) {
    o.urPnL += lot.urPnL;
    o.lastUrPnL += lot.lastUrPnL;
    o.acUrPnL += lot.acUrPnL;
    o.acLastUrPnL += lot.acLastUrPnL;
    if (lot.positionSide == PS_LONG) {
        o.longAvailableQty += lot.availableQty;
        o.longLastUrPnL += lot.lastUrPnL;
        o.longMarketValue += lot.marketValue;
        o.longMargin += lot.margin;
    } else if (lot.positionSide == PS_SHORT) {
        o.shortAvailableQty += lot.availableQty;
        o.shortLastUrPnL += lot.lastUrPnL;
        o.shortMarketValue += lot.marketValue;
        o.shortMargin += lot.margin;
    } else {
        unknownSide("unkown openposition side!", algo::toString(static_cast<PositionSide>(lot.positionSide)));
    }
}

void setTotals(OverallPosition& o) {
    o.marketValue = o.longMarketValue + o.shortMarketValue;
    o.margin = o.longMargin + o.shortMargin;
    o.net = o.longMarketValue - o.shortMarketValue;
}

void clearDynamics(OverallPosition& o) {
    o.urPnL = o.acUrPnL = o.lastUrPnL = o.acLastUrPnL = 0;
    o.longLastUrPnL = o.shortLastUrPnL = 0;
    o.longAvailableQty = o.shortAvailableQty = 0;
    o.longMargin = o.shortMargin = o.longMarketValue = o.shortMarketValue = 0;
}

template <typename Lots, typename Visit>
void forEachLot(const std::shared_ptr<Lots>& keeper, Visit visit) {
    if (!keeper) return;
    for (const auto& lot : keeper->longPositions) visit(lot->position);
    for (const auto& lot : keeper->shortPositions) visit(lot->position);
}

}  // namespace

OverallPositionWrapperPtr OverallPositionWrapper::make(const AccountWrapper& account, const std::string& symbol,
                                                       const std::string& tradeAccount,
                                                       const OpenPositionKeeperPtr& openKeeper,
                                                       const ClosePositionKeeperPtr& closeKeeper) {
    auto overall = std::make_shared<OverallPositionWrapper>();
    OverallPosition& o = overall->position;
    o.id = makeKey(account.account.id, symbol);
    o.userId = account.account.userId;
    o.accountId = account.account.id;
    o.symbol = symbol;
    o.tradeAccount = tradeAccount;
    overall->init(openKeeper, closeKeeper);
    return overall;
}

OverallPositionWrapperPtr OverallPositionWrapper::makeCopy(const OverallPosition& record) {
    auto overall = std::make_shared<OverallPositionWrapper>();
    overall->position = record;
    return overall;
}

double OverallPositionWrapper::init(const OpenPositionKeeperPtr& openKeeper, const ClosePositionKeeperPtr& closeKeeper) {
    OverallPosition& o = position;
    clearDynamics(o);
    o.commission = 0;
    o.lastPrice = 0;
    o.updated = kiv::RZ_Util::nowMs();
    forEachLot(openKeeper, [&](const OpenPosition& lot) {
        o.commission += lot.commission;
        o.lastPrice = lot.lastPrice;
        KIV_CLOG("logic", info) << "setLastPrice:" << lot.lastPrice << "|" << o.lastPrice << std::endl;
        if (lot.positionSide == PS_LONG) {
            addToAverage(lot.qty, lot.price, o.longQty, o.longPrice);
        } else if (lot.positionSide == PS_SHORT) {
            addToAverage(lot.qty, lot.price, o.shortQty, o.shortPrice);
        }
        addLotDynamics(o, lot);
        if (lot.orderSide == OS_BUY) {
            addToAverage(lot.qty, lot.price, o.buyQty, o.buyPrice);
        } else if (lot.orderSide == OS_SELL) {
            addToAverage(lot.qty, lot.price, o.sellQty, o.sellPrice);
        } else {
            unknownSide("unkown openposition side!", algo::toString(static_cast<OrderSide>(lot.orderSide)));
        }
        if (o.created == 0 || lot.created < o.created) o.created = lot.created;
    });
    forEachLot(closeKeeper, [&](const ClosedPosition& closed) {
        o.PnL += closed.PnL;
        o.commission += closed.buyCommission + closed.sellCommission;
        addToAverage(closed.qty, closed.buyPrice, o.buyQty, o.buyPrice);
        addToAverage(closed.qty, closed.sellPrice, o.sellQty, o.sellPrice);
        if (o.created == 0 || closed.buyTime < o.created) o.created = closed.buyTime;
        if (o.updated == 0 || o.updated < closed.sellTime) o.updated = closed.sellTime;
    });
    setTotals(o);
    return o.marketValue;
}

void OverallPositionWrapper::updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote) {
    if (!openKeeper) return;
    OverallPosition& o = position;
    clearDynamics(o);
    forEachLot(openKeeper, [&](const OpenPosition& lot) { addLotDynamics(o, lot); });
    setTotals(o);
    o.updated = kiv::RZ_Util::nowMs();
    o.lastPrice = quote.last;
}

void OverallPositionWrapper::updateAvailableQty(const OpenPositionKeeperPtr& openKeeper, int64_t time) {
    position.longAvailableQty = 0;
    position.shortAvailableQty = 0;
    if (!openKeeper || (openKeeper->longPositions.empty() && openKeeper->shortPositions.empty())) return;
    for (const auto& lot : openKeeper->longPositions) position.longAvailableQty += lot->position.availableQty;
    for (const auto& lot : openKeeper->shortPositions) position.shortAvailableQty += lot->position.availableQty;
    position.updated = time;
}

bool OverallPositionWrapper::hasPosition() const {
    return !Tavrin::PriceUtil::is_zero(position.longQty) || !Tavrin::PriceUtil::is_zero(position.shortQty);
}

}  // namespace algo
