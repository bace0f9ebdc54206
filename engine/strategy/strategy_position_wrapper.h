#pragma once
// A strategy's own bookkeeping of one symbol: a long and a short algo::SymbolPosition record
// (algo::SymbolPositionList), kept apart from the account positions. StrategyPositionWrapper
// updates one side on a fill, a quote, the day-end roll and an ex-rights event;
// StrategyPositionListWrapper bundles both sides of the symbol.
//
//   algo::StrategyPositionListWrapper sides(symbol, list);        // stamps long 1 / short 2
//   double pnl = sides.getPositionWrapper(order.positionSide).processExecution(exec, nowMs, quote);
//   bool moved = false, pnlMoved = false;
//   sides.processQuote(quote, moved, pnlMoved);
//   sides.doDailySettlement(closeQuote);
//
// The wrappers are views: they point at records the strategy data owns, never free them, and
// the records outlive them; a list wrapper is cheap enough to build on the stack for each fill
// and quote. Values of quantities come from the symbol's reference data (valuePerUnit, 1 when
// it is 0 or missing); prices are compared within Tavrin::PriceUtil's tolerance (1e-6).
// Averages divide with Tavrin::safe_divide, which raises kiv::RZ_Exception on a zero divisor (an
// opening fill of quantity 0 on a flat side, a zero price after a dividend); that propagates.
// Faults of the books (a close beyond the lots held, a negative quantity, an unusable quote)
// are logged and not corrected.
//
// Threads: no lock. The owning strategy's event handling calls them, one event at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/order/order_wrapper.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"
#include "protocol/strategy_state.h"

namespace algo {

class StrategyPositionWrapper {
  public:
    StrategyPositionWrapper(const std::string& symbol, SymbolPosition& position)
        : symbol(symbol), position(&position) {}
    virtual ~StrategyPositionWrapper() = default;

    // One fill of the strategy (baseOrder: positionEffect, qty, price, tradeDate, strategyId) at
    // the strategy's time in epoch ms, valued at the symbol's stored quote. Opening fills
    // (PE_OPEN) add today's lots; any other effect closes history lots first, then today's.
    // The realised P&L of the fill (0 for an opening one).
    double processExecution(const ExecutionWrapperPtr& execution, int64_t timeMs, const Quote& quote);
    // Valuation on a quote: high and low, unrealised and daily P&L, close price, margin, market
    // value. The new posDailyOverallPnL (0 on a flat side). An unusable quote (isValid)
    // returns 0 and leaves the flags as they were; otherwise positionChanged is set for a held
    // side (and for a flat one whose high or low was still set), pnlChanged when posUrPnL moved.
    double processQuote(const Quote& quote, bool& positionChanged, bool& pnlChanged);
    // End of day: the whole quantity becomes history and available, the daily fields 0; then,
    // with a valid settlement price, the side is valued at it.
    void doDailySettlement(const Quote& quote);
    // Applies a given ex-rights event (placements not counted) to the whole quantity; date is
    // YYYYMMDD and only written in the texts.
    void doDailyDivide(int32_t date, const ExFactor& exFactor);
    // Looks up the symbol's event at the start of the market day date (YYYYMMDD or YYYY-MM-DD)
    // and applies it; cash receives its cash. False, cash 0, when there is no such event or it
    // leaves no quantity; false with cash untouched on a flat side.
    bool doSymbolPositionDivi(const std::string& date, double& cash);

    double getPosQty() const { return position->posQty; }
    double getClosePrice() const { return position->closePrice; }
    double getAvailableQty() const { return position->availableQty; }
    int32_t getPositionSide() const { return position->positionSide; }
    void setPositionSide(int32_t side) { position->positionSide = side; }
    bool hasPosition() const;
    const std::string& getSymbol() const { return symbol; }

    // "CS" shares bought today are not available today: posQty - posDailyQty; posQty on other
    // markets; unchanged without reference data.
    void updateAvailableQty();
    // Every valuation, daily and history field 0; side, quantity, realised P&L, asset, symbol and
    // profit kept. For a symbol that holds nothing at settlement.
    void clearPosition();

  private:
    // +1 on the long side, -1 otherwise.
    double direction() const;
    void closeLots(double closeQty, double price, const Quote& quote, double& realised);
    void resetWhenFlat();
    void valueAfterFill(const Quote& quote, double direction);
    // The new quantity and cash of an ex-rights event applied to the side. A given event
    // (lookedUpDay null) moves the history quantity too and always re-derives the close price;
    // a looked-up one only when the symbol is suspended on lookedUpDay (YYYYMMDD).
    void applyDivide(double newQty, double cash, const std::string& logDate, const std::string& reportDate,
                     const int32_t* lookedUpDay);

    std::string symbol;
    SymbolPosition* position;
};

using StrategyPositionWrapperPtr = std::shared_ptr<StrategyPositionWrapper>;

class StrategyPositionListWrapper {
  public:
    // Stamps positionSide 1 on the long record and 2 on the short one.
    StrategyPositionListWrapper(const std::string& symbol, SymbolPositionList& list);
    virtual ~StrategyPositionListWrapper() = default;
    StrategyPositionListWrapper(const StrategyPositionListWrapper&) = delete;
    StrategyPositionListWrapper& operator=(const StrategyPositionListWrapper&) = delete;

    static std::shared_ptr<StrategyPositionListWrapper> create(const std::string& symbol, SymbolPositionList& list) {
        return std::make_shared<StrategyPositionListWrapper>(symbol, list);
    }

    // The long side for 1, the short side for any other value. Valid while this wrapper lives.
    StrategyPositionWrapper& getPositionWrapper(int32_t side) { return side == PS_LONG ? longSide : shortSide; }
    bool hasPosition() const { return longSide.hasPosition() || shortSide.hasPosition(); }

    // Long side, then short side, each with flags of its own; an output flag is set when either
    // side set it and left as it was otherwise. Returns the short side's result.
    double processQuote(const Quote& quote, bool& positionChanged, bool& pnlChanged);
    void doDailySettlement(const Quote& quote);
    void doDailyDivide(int32_t date, const ExFactor& exFactor);
    void clearPosition();

  private:
    StrategyPositionWrapper longSide;
    StrategyPositionWrapper shortSide;
};

using StrategyPositionListWrapperPtr = std::shared_ptr<StrategyPositionListWrapper>;

}  // namespace algo
