#pragma once
// Rules that the simulated trading adaptors (the back-test's and the live-quote one) apply alike:
// status stamps, the price band, the match against a bar, the book or the last price, the
// market order's slippage, the volume cap, a symbol's open time, and the watch over the order
// being entered. The rules write no log line but priceAfterSlippage's failure lines, the same for
// both adaptors: each adaptor writes its own lines, under its own log head, from what a rule
// returns. No rule takes a lock of its own: each runs under the calling adaptor's
// own serialisation (the router's mutex, the live-quote adaptor's orderMutex).
//
//   const PriceBandCheck band = checkPriceBand(memo, BandMarkets::kWithDailyLimits, order->order, quote, price);
//   ALGO_LOG_PRICE_BAND(KIV_CLOG, ALGO_LOG_FAILURE, band, order, quote, price);
//   if (band.limitBreach) ...   // ENO_ORDER_INVALID_PRICE: the order's price is outside the band

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/base/request_payload.h"
#include "engine/order/order_wrapper.h"
#include "framework/event/event_listener.h"
#include "protocol/event_ids.h"
#include "protocol/quote.h"
#include "protocol/strategy_conf.h"
#include "protocol/refdata.h"
#include "tavrin/price_util.h"

namespace algo {

// ---- what the adaptors share ----

// The channel both adaptor families listen on, and what they take there, in order: (event id, tag).
inline constexpr const char* kSimChannel = "et_downstream_sim";
inline constexpr std::pair<int32_t, const char*> kSimSubscriptions[] = {{EN_QUOTE, ""},
                                                                        {EN_QUOTE_EX, ""},
                                                                        {EN_STRATEGY_DAILY_SETTLEMENT_REQ, ""},
                                                                        {EN_ACCOUNT_ADD_CASH, ""},
                                                                        {EN_ACCOUNT_RESET_DATA, ""},
                                                                        {EN_SETTLE_MODULE_REQ, "SETTLE-SIM"}};
// Subscribes (unsubscribes) the listener to kSimSubscriptions on the resource's session server.
void subscribeSimEvents(const std::string& resName, kiv::IEventListener* listener);
void unsubscribeSimEvents(const std::string& resName, kiv::IEventListener* listener);

// The result the matchers give for an order still open (ENO_ORDER_IS_PENDING).
inline constexpr int32_t kNotFinished = 255;
// 2^53: above it a double no longer holds every integer.
inline constexpr double kMaxExactQty = 9007199254740992.0;

inline double remainingQty(const Order& order) { return order.baseOrder.qty - order.cumQty; }

// A refusal never carries the text of success.
inline std::string refusalText(int32_t code, int32_t fallback) {
    return Tavrin::eno_message(code != 0 ? code : fallback);
}

// A strategy's "order_volume_ratio" from its static configuration, by common/order_volume_ratio.h:
// nullopt when absent, or when refused, with the rule's line in `refusal` for the adaptor's log.
std::optional<double> strategyVolumeRatio(const StrategyStaticConf& conf, std::string& refusal);

// The adaptor's own copy of an order it is handed: the order and the routing fields beside it.
OrderWrapperPtr entryCopyOf(const OrderWrapperPtr& order);

// What the cash step of a fill needs, copied before the report: a listener may change the order
// in it. A closing fill books its value back, so its price is counted negative.
struct FillCash {
    std::string accountId;
    std::string symbol;
    double signedPrice = 0;
};
FillCash fillCashOf(const BaseOrder& base, double price);

// The account's cash as the keeper holds it, which seeds an adaptor's day cash figure.
struct AccountCashSeed {
    bool known = false;
    double available = 0;  // cashAvailable
    double frozen = 0;     // freezeCash
    double total() const { return available + frozen; }
};
// Asked of the resource's account keeper, which takes its own lock.
AccountCashSeed accountCashSeed(const std::string& resName, const std::string& accountId);

// The status and its time when it changes; `modified` always.
void stampOrderStatus(const OrderWrapperPtr& order, int32_t status, int64_t time);

// A limit price outside the day's band: above the ceiling or below the floor, each limit
// counted only where it exists (a limit of 0 is absent and bounds nothing).
// Inline: asked for every limit order on every quote.
inline bool outsidePriceBand(double price, double ceil, double floor) {
    using Tavrin::PriceUtil;
    return (PriceUtil::valid_price(ceil) && PriceUtil::greater_than(price, ceil)) ||
           (PriceUtil::valid_price(floor) && PriceUtil::less_than(price, floor));
}

// The status of an order that fails a money check: rejected with nothing filled; one with fills
// keeps them and its remainder is cancelled.
int32_t moneyRefusalStatus(const Order& order);

// Immediate-or-cancel and fill-or-kill orders have exactly one match: what it leaves is cancelled.
inline bool singleMatch(const Order& order) {
    return order.tif == TIF_IMMEDIATE_OR_CANCEL || order.tif == TIF_FILL_OR_KILL;
}

// Why a slippage left the price as given.
enum class SlippageFailure { kNone, kNoRefData, kInvalidTick };

// A market order's price moved `ticks` price ticks against its side (up for a buy); the price as
// given, with `failure` set, when the symbol has no reference data or no valid tick. Logs nothing:
// the caller writes the failure lines under its own log head.
double slippedPrice(const std::string& symbol, int32_t side, int64_t ticks, double price, SlippageFailure& failure);

// slippedPrice with the adaptor's failure lines, headed by this function.
double priceAfterSlippage(const std::string& resName, const std::string& symbol, int32_t side, int64_t ticks,
                          double price);

// The symbol's session open on the trade date (epoch ms), or 0 with `failure` set to the reason
// (no reference data: empty; no session that day: the session error's text).
int64_t symbolOpenTime(const std::string& symbol, int32_t tradeDate, bool& failed, std::string& failure);

// Which order `doNewOrder` is entering, and whether a report during that entry already finished it.
struct EnteringOrder {
    const std::string* id = nullptr;
    bool finished = false;

    void note(int32_t execType, const OrderWrapperPtr& order);
};

// The market name in a symbol's reference data, as the price-limit check reads it for every
// order it tries. Inside a quote step (while a Step lives) a symbol is read from the store once
// and remembered until the step ends; outside one every call reads the store. Not thread-safe:
// the adaptor's own serialisation covers it.
// Measured: reading the store every time took 8 % (daily bars, W1) to 30 % (ticks, W3) more
// instructions (bench_matching, callgrind).
class RefMarketMemo {
  public:
    // 0 with market set (valid until the next call), or ENO_REFDATA_SYMBOL_NOTFOUND.
    int32_t marketOf(const std::string& symbol, std::string_view& market);

    class Step {
      public:
        explicit Step(RefMarketMemo& memo) : memo_(memo) { ++memo_.steps_; }
        ~Step() {
            if (--memo_.steps_ == 0) memo_.remembered_ = false;
        }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

      private:
        RefMarketMemo& memo_;
    };

  private:
    int32_t read(const std::string& symbol);

    int steps_ = 0;
    bool remembered_ = false;
    std::string symbol_;
    int32_t code_ = 0;
    std::string market_;
};

// Asks the cache for the fields a pass reads first of an order it will try soon: orders of a
// large table lie far apart in memory, and a pass waits on each one's first read otherwise.
inline void prefetchOrder(const OrderWrapper& order) {
    __builtin_prefetch(&order.order.baseOrder.price);
    __builtin_prefetch(&order.order.cumQty);
    __builtin_prefetch(&order.order.ordStatus);
}

// How many orders ahead of the one tried a pass asks for.
constexpr size_t kPrefetchAhead = 4;

// Walks a pass's snapshot in order, asking for the order kPrefetchAhead places on while it tries
// one. Measured: without it the live-quote adaptor's W1 pass took 1.33x the CPU time
// (bench_matching, interleaved runs); the back-test adaptor's table gained nothing from it.
template <typename Visit>
void visitAhead(const std::vector<OrderWrapperPtr>& orders, Visit&& visit) {
    for (size_t i = 0; i < orders.size(); ++i) {
        if (i + kPrefetchAhead < orders.size()) prefetchOrder(*orders[i + kPrefetchAhead]);
        visit(orders[i]);
    }
}

// The fields of a symbol's reference data the volume cap reads (minOrderVolume, lotSize,
// maxOrderVolume) into out, without copying the record; false for an unknown symbol.
bool readCapFields(const std::string& symbol, RefData& out);

// For getCeilFloor, which reads a tick's own limits and never its reference data argument.
const RefData& unreadRefData();

// ---- the price band ----

// The markets an adaptor's band check judges: every one (the tick back-test), or those with
// daily price limits, "CS" and "CF" (the bar back-tests and the live-quote adaptor).
enum class BandMarkets { kEvery, kWithDailyLimits };

// The line a band judgement is logged with (ALGO_LOG_PRICE_BAND).
enum class PriceBandLine { kNone, kNoRefData, kOverCeil, kBelowFloor, kNoCeil, kNoFloor, kAtCeil, kAtFloor };

struct PriceBandCheck {
    // 0; ENO_ORDER_INVALID_PRICE (293) for a limit order priced outside the band;
    // ENO_ORDER_CEIL_CANNOT_BUY (282), ENO_ORDER_FLOOR_CANNOT_SELL (283) for a match at or past
    // the side's limit; or the reference-data lookup's code.
    int32_t code = 0;
    bool limitBreach = false;  // with 293 only
    PriceBandLine line = PriceBandLine::kNone;
};

// The day's band of a tick (a bar quote has none) against the order: first the order's own price
// on both sides (a limit order priced above the ceiling or below the floor, each limit counted
// where it exists), then the match price against its side's limit, at the limit included within
// the tolerance. A side other than buy or sell is not judged; a market order never gets 293.
PriceBandCheck judgePriceBand(const Order& order, const Quote& quote, double matchPrice);

// judgePriceBand for an order of a market the adaptor judges; the market read from the symbol's
// reference data (remembered within a quote step by memo), none: its lookup's code.
PriceBandCheck checkPriceBand(RefMarketMemo& memo, BandMarkets markets, const Order& order, const Quote& quote,
                              double matchPrice);

// The text of a band line up to the match price: "<what>|quote:<quote>|order=<order>|matchPrice=".
std::string priceBandText(PriceBandLine line, const Quote& quote, const OrderWrapper& order);

// Writes the line of a band judgement CHECK of ORDER (an OrderWrapperPtr) against QUOTE and
// MATCH_PRICE through the adaptor's own log macros: CLOG(name, level)
// a category line, LOG_FAILURE(message) a failure on both loggers. The missing reference data is
// a failure, a breach or a match at a limit an INFO line, a side without a limit a DEBUG line.
#define ALGO_LOG_PRICE_BAND(CLOG, LOG_FAILURE, CHECK, ORDER, QUOTE, MATCH_PRICE)                          \
    do {                                                                                                 \
        const ::algo::PriceBandLine algoBandLine = (CHECK).line;                                         \
        if (algoBandLine == ::algo::PriceBandLine::kNoRefData) {                                         \
            LOG_FAILURE("symbol: " << (ORDER)->order.baseOrder.symbol << " no refdata");                \
        } else if (algoBandLine == ::algo::PriceBandLine::kNoCeil ||                                     \
                   algoBandLine == ::algo::PriceBandLine::kNoFloor) {                                    \
            if (::algo::logicWrites(::kiv::kLogDebug))                                                   \
                CLOG("logic", debug) << ::algo::priceBandText(algoBandLine, QUOTE, *(ORDER)) << (MATCH_PRICE) \
                                     << std::endl;                                                       \
        } else if (algoBandLine != ::algo::PriceBandLine::kNone) {                                       \
            CLOG("logic", info) << ::algo::priceBandText(algoBandLine, QUOTE, *(ORDER)) << (MATCH_PRICE) \
                                << std::endl;                                                            \
        }                                                                                                \
    } while (0)

// ---- match prices ----

// The order's limit reaches the price: a market order always, a buy priced at or above it, any
// other side priced at or below it (within the tolerance).
inline bool limitReaches(const Order& order, double price) {
    using Tavrin::PriceUtil;
    if (order.orderType == OT_MARKET) return true;
    return order.baseOrder.side == OS_BUY ? PriceUtil::equal_greater_than(order.baseOrder.price, price)
                                          : PriceUtil::equal_less_than(order.baseOrder.price, price);
}

// The code of a match refused at its side's limit: 282 for a buy, 283 for any other side.
int32_t sideLimitCode(const Order& order);

// The rival price of a tick: the book's opposite side (ask for a buy, bid otherwise) when it has a
// valid price, 0 with ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE when the order's limit does not
// reach it; without one the last price step byLast(int32_t& code) decides, and any code of it
// becomes sideLimitCode (byLastFailed set: the caller logs the quote).
struct RivalPrice {
    double price = 0;
    int32_t code = 0;
    bool byLastFailed = false;
};
template <typename ByLast>
RivalPrice rivalPriceMatch(const Order& order, const Quote& quote, ByLast&& byLast) {
    const double rival = order.baseOrder.side == OS_BUY ? quote.ask : quote.bid;
    if (Tavrin::PriceUtil::valid_price(rival)) {
        if (limitReaches(order, rival)) return {rival, 0, false};
        return {0, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE, false};
    }
    int32_t code = 0;
    const double price = byLast(code);
    if (code == 0) return {price, 0, false};
    return {price, sideLimitCode(order), true};
}

// The last price step of a symbol whose book side is empty: only index markets trade at the last
// price. failure says which step refused it, for the caller's log lines.
enum class LastPriceFailure { kNone, kBadSymbol, kNotIndexMarket, kNoLastPrice, kLimitShort };
struct LastPriceMatch {
    double price = 0;
    int32_t code = 0;
    LastPriceFailure failure = LastPriceFailure::kNone;
    std::string market;  // the symbol's market part
};
LastPriceMatch lastPriceMatch(const Order& order, const Quote& quote);

// ---- the volume cap ----

// What decided a volume cap, for the caller's log lines.
enum class VolumeCapBy { kLots, kBelowMinimum, kMaxOrderVolume, kUnusable };
struct VolumeCap {
    int64_t qty = 0;
    VolumeCapBy by = VolumeCapBy::kUnusable;
};
// The largest quantity that may fill of the figure qty (the quote's volume share): 0 below the
// symbol's minOrderVolume or for a figure or lot size no conversion can take (NaN, negative,
// overflowing, no lot size); on a tick the maxOrderVolume where the figure passes it; otherwise
// the figure cut to whole lots, never above 2^53.
VolumeCap volumeCapOf(const RefData& capFields, int64_t timeSpan, double qty);

// ---- order entry ----

// How an entry that raised ended.
struct TrackedEntry {
    std::string failure;      // the exception's text, "unknown exception." for one of no std type; empty: none
    bool typed = false;       // the exception was a std::exception
    bool finalSent = false;   // a report during the entry finished the order
    bool raised() const { return !failure.empty() || typed; }
    // The adaptor's error line: "exception:" + text, or "unknown exception.".
    std::string logText() const { return typed ? "exception:" + failure : failure; }
};

// Runs enter() with `entering` watching the copy; the outer entry's watch comes back after it (a
// listener may enter another order from a report). An exception of enter() ends up in the result.
template <typename Enter>
TrackedEntry enterTracked(EnteringOrder& entering, const OrderWrapperPtr& copy, Enter&& enter) {
    TrackedEntry out;
    const EnteringOrder outer = entering;
    entering = EnteringOrder{&copy->order.baseOrder.id, false};
    try {
        enter();
    } catch (const std::exception& e) {
        out.typed = true;
        out.failure = e.what();
    } catch (...) {
        out.failure = "unknown exception.";
    }
    out.finalSent = entering.finished;
    entering = outer;
    return out;
}

// The entry status rule for an order the adaptor did not finish at its entry (no usable quote,
// or a match that left some of it): an order entered before the open, or one that may rest, is
// booked (`book()` returns whether the book took it), stamped NEW (`stampNew()`) and reported
// EXEC_NEW, unless part of it filled and was reported already; one the book refuses (its id is
// booked) is REJECTED with ENO_ORDER_DUPLICATE. What a single-match order leaves is CANCELED with
// `code`. The rule books; the adaptor writes its lines on its own channel, then applies `status`
// (when set) and sends the report (when `exec` is set):
//
//   const EntryStatus entry = applyEntryStatus(order, beforeOpen, code, book, stampNew);
//   ...log by entry.outcome...
//   if (entry.status != 0) setStatus(order, entry.status, now);
//   if (entry.exec != 0) report(entry.exec, order, nullptr, entry.text);
enum class EntryOutcome { kBookedBeforeOpen, kBooked, kBookRefused, kCanceled };

struct EntryStatus {
    EntryOutcome outcome = EntryOutcome::kCanceled;
    int32_t status = 0;  // the order's status to stamp; 0: none (a booked order is stamped already)
    int32_t exec = 0;    // the report to send; 0: none
    std::string text;    // the report's text
};

template <typename Book, typename StampNew>
EntryStatus applyEntryStatus(const OrderWrapperPtr& order, bool beforeOpen, int32_t code, Book&& book,
                             StampNew&& stampNew) {
    if (!beforeOpen && singleMatch(order->order)) {
        return {EntryOutcome::kCanceled, OST_CANCELED, EXEC_CANCELED, Tavrin::eno_message(code)};
    }
    const bool untouched = !Tavrin::PriceUtil::valid_price(order->order.cumQty);
    if (untouched) stampNew();
    if (!book()) {
        return {EntryOutcome::kBookRefused, OST_REJECTED, EXEC_REJECTED,
                Tavrin::eno_message(Tavrin::ENO_ORDER_DUPLICATE)};
    }
    const EntryOutcome booked = beforeOpen ? EntryOutcome::kBookedBeforeOpen : EntryOutcome::kBooked;
    return {booked, 0, untouched ? EXEC_NEW : 0, std::string()};
}

}  // namespace algo
