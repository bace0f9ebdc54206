#pragma once
// Rules that the simulated trading adaptors (the back-test's and the live-quote one) apply alike:
// status stamps, the market order's slippage, a symbol's open time, and the watch over the order
// being entered. Each adaptor keeps its own log texts where they differ.

#include <cstdint>
#include <string>

#include "engine/order/order_wrapper.h"

namespace algo {

// The status and its time when it changes; `modified` always.
void stampOrderStatus(const OrderWrapperPtr& order, int32_t status, int64_t time);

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

}  // namespace algo
