#pragma once
// What the bar-signal client needs of the strategy it feeds: its trade date and clock, its
// markets and symbol pool, and three ways back into it. The strategy's data manager and runtime
// implement it; tests fake it in a few lines.
//
// Threads: called from the bar client's delivery threads and from the strategy's set-up and
// loop threads at once; an implementation answers every read without blocking on the loop
// (the trade date is read atomically).

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/bar.h"

namespace Tavrin {

class SignalContext {
  public:
    virtual ~SignalContext() = default;

    // The strategy's current trade date (YYYYMMDD).
    virtual int32_t tradeDate() const = 0;
    // The strategy clock, epoch ms (simulated time in a back-test).
    virtual int64_t nowMs() const = 0;
    virtual std::vector<std::string> tradeMarkets() const = 0;
    // The symbol pool on a date (0: the current pool), and its symbols of one market.
    virtual std::vector<std::string> symbolPool(int32_t date) const = 0;
    virtual std::vector<std::string> symbolPoolOfMarket(const std::string& market, int32_t date) const = 0;

    // A custom message of a type to the strategy service.
    virtual void sendCustomMessage(int32_t type, const std::string& text) = 0;
    // Ends the strategy with a code (an exit event carrying the code's text).
    virtual void exitStrategy(int32_t code) = 0;
    // A new bar for the strategy's queue; what the data manager hands initSignal as the
    // new-bar callback.
    virtual void onNewBar(const algo::KBar& bar) = 0;
};

}  // namespace Tavrin
