/*
 * Shared building blocks for simulated matching: event subscription, order copies, cash signs,
 * price-limit and last-price checks, volume caps, slippage, open times and status stamping.
 * Functions here send no reports and fill no orders; they return a code, a price or a small result
 * struct, and the caller acts on it. Reference data comes from the RefDataManager singleton, and
 * RefMarketMemo keeps the last symbol's market between calls. A price check runs from
 * checkPriceBand through the memo to judgePriceBand, and priceBandText then words the line that
 * was returned.
 */
#include "engine/matching/match_common.h"

#include "common/eno_codes.h"
#include "common/order_volume_ratio.h"
#include "engine/base/engine_env.h"
#include <algorithm>
#include <cmath>

#include "engine/account/user_account_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/store/kbar_rw_proxy.h"
#include "engine/utils/quote_util.h"
#include "framework/event/event_subscription.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {
using Price = Tavrin::PriceUtil;

bool hasDailyLimits(std::string_view market) { return market == "CS" || market == "CF"; }
}  // namespace

// Walks the same kSimSubscriptions table as unsubscribeSimEvents, so a pair added there is both
// subscribed and released.
void subscribeSimEvents(const std::string& resName, kiv::IEventListener* listener) {
    kiv::EventSubscription* server = getRemoteSessionServer(resName);
    for (const auto& [eventId, tag] : kSimSubscriptions) {
        server->subscribeOnThread(kSimChannel, kiv::IEventListenerPtr(listener), eventId, tag, "");
    }
}

void unsubscribeSimEvents(const std::string& resName, kiv::IEventListener* listener) {
    kiv::EventSubscription* server = getRemoteSessionServer(resName);
    for (const auto& [eventId, tag] : kSimSubscriptions) {
        server->unsubscribe(kiv::IEventListenerPtr(listener), eventId, tag, 0, resName);
    }
}

// The wrapper is new, so later status changes on the copy leave the caller's wrapper alone.
// Besides the order itself only these three fields are carried over; any other wrapper field keeps
// what the constructor gives it.
OrderWrapperPtr entryCopyOf(const OrderWrapperPtr& order) {
    auto copy = std::make_shared<OrderWrapper>(order->order);
    copy->tradeChannel = order->tradeChannel;
    copy->tradeAccountName = order->tradeAccountName;
    copy->statusTime = order->statusTime;
    return copy;
}

// The sign follows the position effect, not the side: opening at 10 gives 10, anything else at 10
// gives -10.
FillCash fillCashOf(const BaseOrder& base, double price) {
    return {base.accountId, base.symbol, base.positionEffect == PE_OPEN ? price : -price};
}

AccountCashSeed accountCashSeed(const std::string& resName, const std::string& accountId) {
    AccountCashSeed seed;
    const int32_t result = ResManager::getInstance()->getUserAccountManager(resName)->withAccount(
        accountId, [&seed](Account& account) {
            seed.available = account.cashAvailable;
            seed.frozen = account.freezeCash;
        });
    // On a non-zero result the seed is marked unknown, so a caller must test known before using
    // the amounts.
    seed.known = result == 0;
    return seed;
}

// The order of the tests decides the code. With ceil 11 and floor 9, a limit buy at 11.5 is an
// invalid price with the breach flag set. A limit buy at 10.5 passes that test, but a match price
// of 11 gives the cannot-buy code without the flag.
PriceBandCheck judgePriceBand(const Order& order, const Quote& quote, double matchPrice) {
    std::pair<double, double> ceilFloor{0, 0};
    getCeilFloor(quote, unreadRefData(), ceilFloor);
    const auto [ceil, floor] = ceilFloor;
    const BaseOrder& base = order.baseOrder;
    const bool buy = base.side == OS_BUY;
    if (!buy && base.side != OS_SELL) return {};
    // The band first, on both sides: each limit that exists bounds the order's price.
    if (order.orderType == OT_LIMIT && outsidePriceBand(base.price, ceil, floor)) {
        const bool overCeil = Price::valid_price(ceil) && Price::greater_than(base.price, ceil);
        return {Tavrin::ENO_ORDER_INVALID_PRICE, true, overCeil ? PriceBandLine::kOverCeil : PriceBandLine::kBelowFloor};
    }
    // Only the limit on the order's own side can block it: a buy without a ceil passes with code 0
    // even if a floor exists.
    if (!Price::valid_price(buy ? ceil : floor)) return {0, false, buy ? PriceBandLine::kNoCeil : PriceBandLine::kNoFloor};
    // Touching the limit is enough, so equality blocks the match.
    if (buy ? Price::equal_greater_than(matchPrice, ceil) : Price::equal_less_than(matchPrice, floor)) {
        return {sideLimitCode(order), false, buy ? PriceBandLine::kAtCeil : PriceBandLine::kAtFloor};
    }
    return {};
}

// An unknown symbol returns its error code before the market filter, so it is never taken for a
// market without limits.
PriceBandCheck checkPriceBand(RefMarketMemo& memo, BandMarkets markets, const Order& order, const Quote& quote,
                              double matchPrice) {
    std::string_view market;
    const int32_t found = memo.marketOf(order.baseOrder.symbol, market);
    if (found != 0) return {found, false, PriceBandLine::kNoRefData};
    if (markets == BandMarkets::kWithDailyLimits && !hasDailyLimits(market)) return {};
    return judgePriceBand(order, quote, matchPrice);
}

// The text ends at "matchPrice=" so that the caller can append the number. kNone and kNoRefData
// leave the leading words empty.
std::string priceBandText(PriceBandLine line, const Quote& quote, const OrderWrapper& order) {
    const char* what = "";
    switch (line) {
        case PriceBandLine::kOverCeil: what = "order price over ceil price limit!"; break;
        case PriceBandLine::kBelowFloor: what = "order price below floor price limit!"; break;
        case PriceBandLine::kNoCeil: what = "ceil price no limit!"; break;
        case PriceBandLine::kNoFloor: what = "floor price no limit!"; break;
        case PriceBandLine::kAtCeil: what = "ceil price limit!"; break;
        case PriceBandLine::kAtFloor: what = "floor price limit!"; break;
        case PriceBandLine::kNone:
        case PriceBandLine::kNoRefData: break;
    }
    return std::string(what) + "|quote:" + quoteToString(quote) + "|order=" + order.toString() + "|matchPrice=";
}

int32_t sideLimitCode(const Order& order) {
    return order.baseOrder.side == OS_BUY ? Tavrin::ENO_ORDER_CEIL_CANNOT_BUY : Tavrin::ENO_ORDER_FLOOR_CANNOT_SELL;
}

// The tests run from symbol to index market to last price to the order's limit, and the first
// failure sets both code and failure. The price is assigned only on success, where code is still
// the 0 of the market lookup.
LastPriceMatch lastPriceMatch(const Order& order, const Quote& quote) {
    LastPriceMatch out;
    out.code = getMarketBySymbol(order.baseOrder.symbol, out.market);
    if (out.code != 0) {
        out.failure = LastPriceFailure::kBadSymbol;
        return out;
    }
    const auto& indexMarkets = GlobalConfig::getInstance()->getIndexMarkets();
    if (std::find(indexMarkets.begin(), indexMarkets.end(), out.market) == indexMarkets.end()) {
        out.code = Tavrin::ENO_SYMBOL_NOT_SUPPORT;
        out.failure = LastPriceFailure::kNotIndexMarket;
        return out;
    }
    if (!Price::valid_price(quote.last)) {
        out.code = sideLimitCode(order);
        out.failure = LastPriceFailure::kNoLastPrice;
        return out;
    }
    if (limitReaches(order, quote.last)) {
        out.price = quote.last;
        return out;
    }
    out.code = Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE;
    out.failure = LastPriceFailure::kLimitShort;
    return out;
}

// An empty result has two meanings: refusal untouched means nothing was configured, refusal filled
// means the configured value could not be used.
std::optional<double> strategyVolumeRatio(const StrategyStaticConf& conf, std::string& refusal) {
    const auto found = conf.extendParams.find("order_volume_ratio");
    if (found == conf.extendParams.end()) return std::nullopt;
    const std::optional<double> ratio = Tavrin::readOrderVolumeRatio(found->second);
    if (!ratio) refusal = Tavrin::orderVolumeRatioRefusal("order_volume_ratio", found->second);
    return ratio;
}

// Rounds down to whole lots: 1250 with a lot size of 100 gives 12 lots, so 1200. A NaN quantity
// fails the first comparison and is caught by the isfinite test.
VolumeCap volumeCapOf(const RefData& capFields, int64_t timeSpan, double qty) {
    if (qty < capFields.minOrderVolume) return {0, VolumeCapBy::kBelowMinimum};
    // NaN, an overflowing product or no lot size would make the conversions below undefined.
    if (!std::isfinite(qty) || qty < 0 || !(capFields.lotSize > 0)) return {0, VolumeCapBy::kUnusable};
    qty = std::min(qty, kMaxExactQty);
    // The maximum applies only when timeSpan is 0, and a maximum of 0 means none. The capped value
    // is returned as it stands, not rounded to lots.
    if (timeSpan == 0 && capFields.maxOrderVolume != 0 && qty > capFields.maxOrderVolume) {
        return {static_cast<int64_t>(std::min<double>(capFields.maxOrderVolume, kMaxExactQty)),
                VolumeCapBy::kMaxOrderVolume};
    }
    const double lots = std::trunc(qty / capFields.lotSize);
    return {static_cast<int64_t>(std::min(lots * capFields.lotSize, kMaxExactQty)), VolumeCapBy::kLots};
}

// statusTime moves only when the status really changes, while modified moves on every call.
void stampOrderStatus(const OrderWrapperPtr& order, int32_t status, int64_t time) {
    if (order->order.ordStatus != status) {
        order->statusTime = time;
        order->order.ordStatus = status;
    }
    order->order.modified = time;
}

// An order with 300 of 1000 filled is cancelled, since its fills stand; one with nothing filled is
// rejected.
int32_t moneyRefusalStatus(const Order& order) {
    return order.cumQty != 0 && order.cumQty != order.baseOrder.qty ? OST_CANCELED : OST_REJECTED;
}

// Positive ticks worsen the price: 2 ticks of 0.01 turn 10.00 into 10.02 for a buy and 9.98 for
// any other side. On failure the price comes back unchanged, so the caller must read failure to
// tell.
double slippedPrice(const std::string& symbol, int32_t side, int64_t ticks, double price, SlippageFailure& failure) {
    failure = SlippageFailure::kNone;
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        failure = SlippageFailure::kNoRefData;
        return price;
    }
    if (!Tavrin::PriceUtil::valid_price(refData.priceTick)) {
        failure = SlippageFailure::kInvalidTick;
        return price;
    }
    const double slip = static_cast<double>(ticks) * refData.priceTick;
    return side == OS_BUY ? price + slip : price - slip;
}

// Logs a failed lookup and still returns the unslipped price, so callers get no error signal.
double priceAfterSlippage(const std::string& resName, const std::string& symbol, int32_t side, int64_t ticks,
                          double price) {
    SlippageFailure failure = SlippageFailure::kNone;
    const double slipped = slippedPrice(symbol, side, ticks, price, failure);
    if (failure == SlippageFailure::kNoRefData) {
        ALGO_LOG_FAILURE(resName << "|symbol: " << symbol << "no refdata");
    } else if (failure == SlippageFailure::kInvalidTick) {
        KIV_CLOG("logic", error) << resName << "|symbol: " << symbol << "|priceTick invalid" << std::endl;
        KIV_CLOG("error", any) << resName << "|symbol: " << symbol << " |priceTick invalid" << std::endl;
    }
    return slipped;
}

// A return of 0 is explained by failed. Missing reference data leaves the failure text empty, a
// session error fills it, and other exception types pass through.
int64_t symbolOpenTime(const std::string& symbol, int32_t tradeDate, bool& failed, std::string& failure) {
    failed = false;
    failure.clear();
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        failed = true;
        return 0;
    }
    try {
        const int64_t day = Tavrin::TimeUtil::date_to_ms(std::to_string(tradeDate));
        return MarketSessionManager::getInstance()->getAbsoluteOpenDateInfo(day, refData).openTime;
    } catch (const MarketSessionException& e) {
        failed = true;
        failure = e.what();
        return 0;
    }
}

// With steps_ at 0 every call reads afresh; otherwise a repeated symbol reuses the stored answer,
// a not-found code included. The view points into market_, so it must be used before a later call
// reads another symbol.
int32_t RefMarketMemo::marketOf(const std::string& symbol, std::string_view& market) {
    if (steps_ == 0 || !remembered_ || symbol_ != symbol) {
        code_ = read(symbol);
        symbol_ = symbol;
        remembered_ = steps_ > 0;
    }
    market = market_;
    return code_;
}

int32_t RefMarketMemo::read(const std::string& symbol) {
    // Cleared first, so an unknown symbol yields an empty market rather than the previous
    // symbol's.
    market_.clear();
    const bool known = RefDataManager::getInstance()->readRefData(
        symbol, [this](const RefData& refData) { market_ = refData.marketName; });
    return known ? Tavrin::ENO_SUCC : Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND;
}

// Copies just the three fields volumeCapOf needs; the rest of out keeps its earlier content and
// must not be relied on.
bool readCapFields(const std::string& symbol, RefData& out) {
    return RefDataManager::getInstance()->readRefData(symbol, [&out](const RefData& stored) {
        out.minOrderVolume = stored.minOrderVolume;
        out.lotSize = stored.lotSize;
        out.maxOrderVolume = stored.maxOrderVolume;
    });
}

// One immutable instance lives for the whole program, so the reference stays valid and no caller
// pays for a new object.
const RefData& unreadRefData() {
    static const RefData empty;
    return empty;
}

void EnteringOrder::note(int32_t execType, const OrderWrapperPtr& order) {
    // The id is compared because a listener may enter or finish another order from inside a
    // report. The flag is only ever raised here, never lowered.
    if (id != nullptr && order->order.baseOrder.id == *id && isFinalOrderStatus(execType)) finished = true;
}

}  // namespace algo
