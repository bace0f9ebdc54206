#pragma once
// Rules that the simulated trading adaptors (the back-test's and the live-quote one) apply alike:
// status stamps, the market order's slippage, a symbol's open time, and the watch over the order
// being entered. Each adaptor keeps its own log texts where they differ.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/order/order_wrapper.h"
#include "protocol/refdata.h"
#include "tavrin/price_util.h"

namespace algo {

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

}  // namespace algo
