#pragma once
// The current trading day's bars of a live strategy, per symbol and bar length, and frames of
// the day's time stops that the data side cuts at the strategy's clock.
//
// Ownership: the bar-signal client holds the cache; the cache holds the data API, through which
// it reaches the reference data and the bar module's local bar tables. Frames handed out are
// copies: the cached ones never leave.
//
// Locking: one plain mutex guards both maps (the day's bar groups and the frames). Batches are
// merged one bar at a time, so other threads may interleave between bars; nothing else of the
// data API or the bar module is called under it.
//
// Codes: 0, 9 (a batch form the cache does not take), 11 (sizes that do not match or a group
// that does not decompress), 15 (nothing to write back). getCurrentCacheDF reports a cache that
// was not built as asked with std::runtime_error / std::logic_error carrying its texts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/startup/inner_api.h"
#include "protocol/bar.h"
#include "strategy/bar/kbar_proxy.h"
#include "tavrin/data_api.h"
#include "tavrin/data_table.h"

namespace Tavrin {

class KBarDataProxy : public KBarProxy {
  public:
    // The bars of one symbol and bar length for one trade date, in ascending time stop.
    struct CurrentDayBarGroup {
        int32_t tradeDate = 0;
        algo::KBarGroup group;
        // true: a later bar is appended; false: it overwrites the last bar.
        bool lastBarFinal = false;
    };
    using FrameByName = std::map<std::string, std::shared_ptr<FactorDataFrame>>;

    // `bars` is where single bars are stored; empty: the InnerKbarApi face of the data API's
    // bar module, looked up at each write.
    explicit KBarDataProxy(std::shared_ptr<DataApi> dataApi, std::shared_ptr<InnerKbarApi> bars = nullptr);
    ~KBarDataProxy() override;

    bool doInit(const std::string& cachePath, bool isBackTest) override;
    bool createCurrentDayFrames(const std::vector<std::string>& symbols,
                                const std::map<int32_t, DayTimeStops>& timeStops) override;
    int saveBar(const algo::KBar& bar, bool flag) override;
    int saveTradingLostBars(const algo::KBarList& batch, bool flag) override;
    int saveBarList(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch,
                    bool onlyToCache) override;
    void clearCurrentDayBars() override;
    void clearCurrentDayFrames(int64_t tradeDate) override;
    FrameMap emptyFrameMap() override;
    FrameMap getCurrentCacheDF(const std::string& symbol, int64_t barLength, int64_t endTimeMs,
                               uint32_t& rowCount) override;
    FrameMap getCurrentCacheDF(const std::vector<std::string>& symbols, int64_t barLength, int64_t endTimeMs,
                               uint32_t& rowCount, const std::vector<std::string>& fields) override;
    int32_t reservedOperation() override { return 0; }
    FrameMap createSymbolFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) override;
    FrameMap createFieldFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) override;
    int saveBarGroup(int32_t tradeDate, const algo::KBarGroup& group) override;
    int saveBarGroupBin(int32_t tradeDate, const algo::KBarGroupBin& group) override;
    int saveBarGroupOriBin(int32_t tradeDate, const std::string& key, int barType, int interval,
                           const std::string& bin) override;
    int saveBarGroupOriBinBat(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch) override;

    // Compressed groups of a batch merged into the day's groups, one bar at a time.
    int saveBarListToTradeDayCache(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch);
    // One bar into its group: appended, overwriting the last one, or refused when earlier.
    void refreshCurrentDayBar(const algo::KBar& bar, bool lastBarFinal);

    // ---- reads for the data side and tests ----
    // A copy of the day's group of a symbol and bar length; false when there is none.
    bool currentDayBars(const std::string& symbol, int64_t barLength, CurrentDayBarGroup& out) const;
    size_t currentDayBarKeys() const;
    // Runs `fill` on the cached frame of a bar length and name under the cache's lock (the data
    // side writes the day's values into the frames this way); false when there is none.
    bool updateCurrentDayFrame(int64_t barLength, const std::string& name,
                               const std::function<void(DataTableField&)>& fill);

  private:
    void storeBar(const algo::KBar& bar);
    void mergeGroup(const algo::KBarGroup& group);
    FrameMap cutFieldFrames(const FrameByName& cached, const std::vector<std::string>& symbols, int64_t endTimeMs,
                            uint32_t& rowCount, const std::vector<std::string>& fields) const;

    std::shared_ptr<DataApi> dataApi_;
    std::shared_ptr<InnerKbarApi> bars_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CurrentDayBarGroup> currentDayBars_;
    std::unordered_map<int64_t, FrameByName> currentDayFrames_;
};

// The 13 columns of a symbol frame ("symbol", "trade_date", "time_stop", ten values). Field
// frames are made for the twelve bar fields of BAR_VALUE_FIELDS (data/bar/bar_provider.h).
const std::vector<ColumnDesc>& symbolFrameColumns();

}  // namespace Tavrin
