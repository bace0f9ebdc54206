#pragma once
// The lots of a position. Every opening fill becomes one open lot (OpenPositionWrapper) with
// its own price, open time, trade date, commission and available quantity; a closing fill
// turns the closed part of each lot it meets into one closed position (ClosedPositionWrapper)
// carrying the realised profit.
//
//   auto lot = algo::OpenPositionWrapper::makeFromExecution(fill, fill.execution.baseOrder.qty, nowMs);
//   auto part = lot->split(40);                               // lot keeps qty - 40
//   auto closed = algo::ClosedPositionWrapper::make(part, closingFill, account);
//
// The available quantity follows the instrument's T+N rule (reference data `tplus`): a lot
// may be closed from the N-th trading day after its trade date, re-checked at most once an
// hour of quote time. Values use algo::AssetUtil on the lot's symbol; without reference data
// the T+N operations change nothing.
//
// Threads: a lot takes no lock; the position keeper that holds it serialises every change.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/account/account_wrapper.h"
#include "engine/order/order_wrapper.h"
#include "engine/utils/asset_util.h"
#include "framework/base/rz_exception.h"
#include "protocol/position.h"

namespace algo {

// A refused position operation; the code is 154 (ENO_POSITION_CONFLICT_PARAM).
KIV_DECLARE_EXCEPTION(PositionException, kiv::RZ_Exception);

class OpenPositionWrapper;
class ClosedPositionWrapper;
using OpenPositionWrapperPtr = std::shared_ptr<OpenPositionWrapper>;
using ClosedPositionWrapperPtr = std::shared_ptr<ClosedPositionWrapper>;

// The reference data a lot's revaluation reads, looked up once for every lot of a symbol.
struct LotPricing {
    std::string symbol;
    SymbolAssetRates rates;  // known false without reference data
    int32_t tplus = 0;
    std::string tradeMarket;

    static LotPricing of(const std::string& symbol);
};

class OpenPositionWrapper {
  public:
    // The quote time between two T+N re-checks must exceed this.
    static constexpr int64_t kAvailableQtyRecheckMs = 3600000;

    OpenPositionWrapper() = default;

    // A lot holding a copy of the record; re-check time and available day as a fresh lot's.
    static OpenPositionWrapperPtr makeCopy(const OpenPosition& record);
    // A new lot of qty from an opening fill, opened at time (milliseconds of the caller's clock).
    static OpenPositionWrapperPtr makeFromExecution(const ExecutionWrapper& execution, double qty, int64_t time);
    static OpenPositionWrapperPtr makeFromExecution(const ExecutionWrapper& execution, int64_t time) {
        return makeFromExecution(execution, execution.execution.baseOrder.qty, time);
    }
    // The same from the fill's record, with its symbol's reference data read beforehand.
    static OpenPositionWrapperPtr makeFromFill(const BaseOrder& fill, double qty, int64_t time,
                                               const LotPricing& pricing);
    // A copy of the record, its available trade day set and its available quantity re-checked.
    void init(const OpenPosition& record, int64_t time);

    // The first trade date on which the lot may be closed: tradeDate moved on tplus trading days.
    void calcAvailableTradeDay();
    // The T+N re-check at a quote time: the whole lot becomes available once the quote's trade
    // date reaches availableTradeDay; never lowers availableQty.
    void calcAvailableQty(int64_t quoteTime);
    // The same with the symbol's reference data read beforehand.
    void calcAvailableQty(int64_t quoteTime, const LotPricing& pricing);

    // Profits against the current and the last price, T+N re-check, value and margin at the
    // last price; returns the margin.
    double updateDynamic(double curPrice, double lastPrice, const std::string& currency, int64_t quoteTime);
    // The same with the symbol's reference data read beforehand (looked up when it is another's).
    double updateDynamic(double curPrice, double lastPrice, const std::string& currency, int64_t quoteTime,
                         const LotPricing& pricing);
    // updateDynamic at one price for both profits, for a caller that found once per quote what
    // updateDynamic checks per lot: the price valid, the rates known, the debug lines off.
    double updateDynamicAt(double price, const std::string& currency, int64_t quoteTime, const LotPricing& pricing);
    // Revaluation at the settlement price: the whole lot available; returns the margin.
    double recalcDynamic(double price, const std::string& currency);

    // Splits qty off this lot with its share of the commission; PositionException (154) when qty
    // exceeds the lot by more than 1e-6, the lot unchanged.
    OpenPositionWrapperPtr split(double qty);

    std::string toString() const { return position.writeToJsonString(); }
    bool isLong() const { return position.positionSide == PS_LONG; }
    int32_t sideSign() const { return isLong() ? 1 : -1; }

    OpenPosition position;
    int64_t lastCalcAvailableQtyTime = 0;
    int32_t availableTradeDay = 0;

  private:
    void setAvailableTradeDay(int32_t tplus, const std::string& market);
    void checkAvailableQty(int64_t quoteTime, int32_t tplus, const std::string& market);
    // checkAvailableQty when it may change something or write a line (logged: the debug lines on),
    // else the lot's quantity available straight away under T+0.
    void recheckAvailableQty(int64_t quoteTime, const LotPricing& pricing, bool logged);
};

class ClosedPositionWrapper {
  public:
    // The closed position of a lot already split to the closed quantity, closed by execution.
    static ClosedPositionWrapperPtr make(const OpenPositionWrapper& lot, const ExecutionWrapper& execution,
                                         const AccountWrapper& account);
    // The same from the closing fill's record, with the lot symbol's rates read beforehand.
    static ClosedPositionWrapperPtr make(const OpenPositionWrapper& lot, const BaseOrder& fill,
                                         const AccountWrapper& account, const SymbolAssetRates& rates);

    ClosedPosition position;
};

}  // namespace algo
