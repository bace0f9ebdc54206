#pragma once
// What reached a run's strategy and what became of its orders, for the warnings at the run's
// end: a run that ends without a single quote or fill says why on standard error instead of
// ending like one that traded.
//
//   RunActivity activity;
//   activity.onFocus(symbols.size());       // each set_focus_symbols
//   activity.onMarketData();                // each quote, bar or quote group the strategy gets
//   activity.onOrder(update.order);         // each order update
//   for (const std::string& line : activity.endWarnings()) std::cerr << line << std::endl;
//
// Fed and read on the proxy's loop thread, but for the focus, which a strategy may set from a
// thread of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/order.h"

namespace Tavrin {

class RunActivity {
  public:
    void onFocus(size_t symbols) {
        if (symbols != 0) focused_.store(true);
    }
    void onMarketData() { ++marketData_; }
    void onOrder(const algo::Order& order);

    // None for a run whose strategy got market data and, when it sent orders, had one filled.
    std::vector<std::string> endWarnings() const;

  private:
    std::string ordersWarning() const;

    std::atomic<bool> focused_{false};  // set_focus_symbols may come from the strategy's own thread
    int64_t marketData_ = 0;
    bool anyFilled_ = false;
    // Until the first fill: each order's refusal by id, empty while not refused.
    std::unordered_map<std::string, std::string> orders_;
};

}  // namespace Tavrin
