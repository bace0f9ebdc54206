#pragma once
// The strategy's cache of the current trading day's bars: what the bar-signal client stores
// into it and what the strategy's data side reads back. KBarDataProxy (kbar_data_proxy.h) is
// the one implementation.
//
//   auto cache = std::make_shared<Tavrin::KBarDataProxy>(dataApi);
//   cache->init(cachePath, false);
//   cache->saveBarList(20210104, 2, 1, batch, false);     // a batch of compressed groups
//   uint32_t rows = 0;
//   auto frames = cache->getCurrentCacheDF("600000.CS", 60, endMs, rows);
//
// Threads: the bar-signal client's delivery threads store, the strategy's threads read and
// clear; every operation may run on any thread (the implementation says what it locks).
// Virtual functions in dispatch-table order.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/bar.h"
#include "tavrin/data_api.h"

namespace Tavrin {

// The time stops of one bar length over a day: (trade date, time stop in epoch ms), one per bar.
using DayTimeStops = std::vector<std::pair<int32_t, int64_t>>;

class KBarProxy {
  public:
    static constexpr int32_t kDefaultFirstTradeDate = 20050101;

    KBarProxy() = default;
    KBarProxy(const KBarProxy&) = delete;
    KBarProxy& operator=(const KBarProxy&) = delete;

    // Stores the back-test flag, then answers doInit.
    virtual bool init(const std::string& cachePath, bool isBackTest);
    virtual bool doInit(const std::string& cachePath, bool isBackTest) = 0;
    // Frames of the day's time stops per bar length (bar seconds -> list); false for none.
    virtual bool createCurrentDayFrames(const std::vector<std::string>& symbols,
                                        const std::map<int32_t, DayTimeStops>& timeStops) = 0;
    // One bar into the local bar table of its length and market.
    virtual int saveBar(const algo::KBar& bar, bool flag) = 0;
    // Bars missed during trading into the local bar tables.
    virtual int saveTradingLostBars(const algo::KBarList& batch, bool flag) = 0;
    // A batch of one trade date and bar length (barType 0 day, 2 minute, 4 tick; interval in
    // those units); onlyToCache sends it to the day's cache.
    virtual int saveBarList(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch,
                            bool onlyToCache) = 0;
    virtual void clearCurrentDayBars() = 0;
    virtual void clearCurrentDayFrames(int64_t tradeDate) = 0;
    // One entry: an empty name and an empty frame.
    virtual FrameMap emptyFrameMap() = 0;
    // The symbol's frame of the day cut at endTimeMs (rowCount: the time stops up to it).
    virtual FrameMap getCurrentCacheDF(const std::string& symbol, int64_t barLength, int64_t endTimeMs,
                                       uint32_t& rowCount) = 0;
    // Field frames (one column per symbol) of the day cut at endTimeMs.
    virtual FrameMap getCurrentCacheDF(const std::vector<std::string>& symbols, int64_t barLength,
                                       int64_t endTimeMs, uint32_t& rowCount,
                                       const std::vector<std::string>& fields) = 0;
    // Kept for the dispatch table; no behaviour: 0.
    virtual int32_t reservedOperation() = 0;
    virtual ~KBarProxy() = default;
    virtual FrameMap createSymbolFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) = 0;
    virtual FrameMap createFieldFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) = 0;
    // Group writes an implementation may refuse (logging and answering 0).
    virtual int saveBarGroup(int32_t tradeDate, const algo::KBarGroup& group) = 0;
    virtual int saveBarGroupBin(int32_t tradeDate, const algo::KBarGroupBin& group) = 0;
    virtual int saveBarGroupOriBin(int32_t tradeDate, const std::string& key, int barType, int interval,
                                   const std::string& bin) = 0;
    virtual int saveBarGroupOriBinBat(int32_t tradeDate, int barType, int interval,
                                      const algo::KBarList& batch) = 0;

    // A compressed bar group back to its bin form, and to bars (data/bar/bar_group.h). False,
    // with the ERROR line, when the block does not decompress; the output is then untouched.
    static bool binToBarGroupBin(const std::string& bin, algo::KBarGroupBin& out);
    static bool binToBarGroup(const std::string& bin, algo::KBarGroup& out);

    bool isBackTest() const { return isBackTest_.load(std::memory_order_relaxed); }
    // The first trade date the cache must cover; written by the bar-signal client.
    int32_t firstTradeDate() const { return firstTradeDate_.load(std::memory_order_relaxed); }
    void setFirstTradeDate(int32_t date) { firstTradeDate_.store(date, std::memory_order_relaxed); }

  private:
    std::atomic<bool> isBackTest_{false};
    std::atomic<int32_t> firstTradeDate_{kDefaultFirstTradeDate};
};

}  // namespace Tavrin
