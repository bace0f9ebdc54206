#pragma once
// What reached a run's strategy and what became of its orders, for the warnings at the run's
// end: a run that ends without a single quote or fill says why on standard error instead of
// ending like one that traded, and a run with refused orders or order calls that sent nothing
// counts them, fills or not.
//
//   RunActivity activity;
//   activity.onBeforeOpen();                // each on_before_market_open
//   activity.onFocus(symbols.size());       // each set_focus_symbols
//   activity.onMarketData();                // each quote, bar or quote group the strategy gets
//   activity.onOrder(update.order);         // each order update
//   activity.onNothingSent(cause);          // each order call that sent nothing
//   for (const std::string& line : activity.endWarnings()) std::cerr << line << std::endl;
//
// Fed on the proxy's loop thread, but for the focus and the order calls, which a strategy may
// make from on_initialize or a thread of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/order.h"

namespace Tavrin {

class RunActivity {
  public:
    void onBeforeOpen() { ++daysOpened_; }
    void onFocus(size_t symbols) {
        if (symbols != 0) focused_.store(true);
    }
    void onMarketData() { ++marketData_; }
    void onOrder(const algo::Order& order);
    void onNothingSent(const std::string& cause);

    // None for a run whose strategy got market data and, when it sent orders, had one filled,
    // none refused and no call that sent nothing.
    std::vector<std::string> endWarnings() const;

  private:
    std::string noQuoteWarning() const;
    std::string ordersWarning() const;

    std::atomic<bool> focused_{false};
    int64_t marketData_ = 0;
    int64_t daysOpened_ = 0;
    mutable std::mutex mutex_;  // guards the rest
    bool anyFilled_ = false;
    // Each order's refusal by id, empty while not refused.
    std::unordered_map<std::string, std::string> orders_;
    size_t refused_ = 0;
    size_t nothingSent_ = 0;
    std::map<std::string, size_t> causes_;  // of refusals and of calls that sent nothing
};

}  // namespace Tavrin
