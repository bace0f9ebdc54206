#pragma once
// What the data manager needs of the strategy runtime that owns it: the trade date and clock,
// the way out to the strategy service (custom messages, the data-set exchange that registers
// the symbol pool), the stop request, and where bars of the bar-signal service go. The runtime
// implements it; tests fake it in a few lines.
//
// Threads: getTradeDate, nowMs and stopRequested are read from any thread and never block; the
// others run on the thread that calls the data manager (start-up or the loop), except onNewBar,
// which the bar client's delivery thread calls.

#include <cstdint>
#include <set>
#include <string>

#include "protocol/bar.h"
#include "protocol/strategy_state.h"

namespace Tavrin {

class StrategyRuntime {
  public:
    virtual ~StrategyRuntime() = default;

    // The strategy's current trade date (YYYYMMDD).
    virtual int32_t getTradeDate() const = 0;
    // The strategy clock, epoch ms (simulated time in a back-test).
    virtual int64_t nowMs() const = 0;
    // Whether the strategy was told to stop; after it is, the runtime also calls
    // DataManager::onStopRequested so that waits end.
    virtual bool stopRequested() const = 0;

    // A custom message of a type to the strategy service.
    virtual void sendCustomMsg(int32_t type, const std::string& text) = 0;
    // Registers the symbol pool with the strategy service and waits for its answer (the
    // data-set exchange); the service's result code, 0 on success.
    virtual int32_t setStrategyData(const std::set<std::string>& symbolSets, const std::set<std::string>& symbols,
                                    algo::StrategyDataSetRsp& answer) = 0;
    // Ends the strategy with a code.
    virtual void exitStrategy(int32_t code) = 0;
    // A new bar of the bar-signal service for the strategy's queue.
    virtual void onNewBar(const algo::KBar& bar) = 0;
};

}  // namespace Tavrin
