#pragma once
// A read-only index of each market's trading days and close, made from one calendar by
// MarketSessionManager::setData, for its per-query hot paths (checkTradingDay by int,
// getTradeDateByTime). It is immutable once made, so threads read it without a lock; the
// manager hands each thread the current one through a thread-local view that it refreshes only
// when setData has published a newer index (one atomic load per query otherwise).
//
//   TradeDayIndex index(closeByMarket, datesByMarket);
//   if (const TradeDayIndex::Market* cs = index.find("CS")) cs->isTradingDay(20210104);

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace algo {

class TradeDayIndex {
  public:
    struct Market {
        std::string name;
        bool hasClose = false;
        int64_t closeSec = 0;
        // Every trading day's key is the 8-digit text of its int, so the int order of `dates`
        // is the key order of the calendar's date texts.
        bool eightDigitKeys = false;
        std::vector<int32_t> dates;  // ascending
        // Bit (date - firstDate) is set for a trading day; empty when the span is too wide.
        int32_t firstDate = 0;
        std::vector<uint64_t> bits;

        bool isTradingDay(int32_t date) const;
        // The first trading day after `date`; 0 when none is loaded.
        int32_t nextTradingDay(int32_t date) const;
    };

    TradeDayIndex() = default;
    TradeDayIndex(const std::unordered_map<std::string, int64_t>& closeByMarket,
                  const std::map<std::string, std::vector<int32_t>>& datesByMarket,
                  const std::map<std::string, bool>& eightDigitKeysByMarket);

    const Market* find(const std::string& market) const;

  private:
    std::vector<Market> markets;  // a handful: a linear scan beats hashing
};

}  // namespace algo
