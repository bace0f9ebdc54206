#pragma once
// The local bar provider: reads the cache's bar tables by key range against the time stops of
// the trade calendar, fills rows without a stored bar by the fill tables, then adjusts prices.
// Holds the cache weakly: once the data module drops it, reads come back without bars.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/bar/bar_provider.h"
#include "data/cache/local_cache.h"
#include "store/table_manager.h"

namespace Tavrin {

// One stored bar row: its time stop and the twelve values in stored order (high, low, open,
// close, volume, turnover, total_volume, total_turnover, pre_close, position, settle, pre_settle).
struct StoredBarRow {
    int64_t time_stop = 0;
    double values[12] = {};
};
// False for a key that is not 32 bytes or a value shorter than 96 bytes.
bool decode_bar_row(std::string_view key, std::string_view value, StoredBarRow& row);
// Index of a bar field in a stored row, -1 for another name.
int stored_bar_field_index(const std::string& field);

class KBarTsbAdapter : public KBarAdapter {
  public:
    KBarTsbAdapter(const std::shared_ptr<DataCacheProxy>& cache, std::shared_ptr<BarDataHost> host);

    FrameMap get_bars(int start_date, int end_date, const std::vector<RefData>& refs, int span,
                      const BarOptions& options) override;
    FrameMap get_bars(int start_date, int end_date, const RefData& ref, int span, const BarOptions& options) override;
    FrameMap get_bars_by_count(int64_t end_time_ms, int count, const std::vector<RefData>& refs, int span,
                               const BarOptions& options) override;
    FrameMap get_bars_by_count(int64_t end_time_ms, int count, const RefData& ref, int span,
                               const BarOptions& options) override;
    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) override;
    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) override;
    std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string& symbol, int span) override;

    TimeStopMap get_timestops(int start_date, int end_date, int span, const RefData& ref);
    // The last `count` time stops at or before the end time, walking back over trade dates until
    // the calendar has no earlier one; empty for a count of 0 or less.
    TimeStopMap get_timestops_by_count(int64_t end_time_ms, int count, int span, const RefData& ref);
    // Reads one symbol into the frames (one bar frame, or one frame per field); false when its
    // table is missing, the symbol does not fit a key or the store refuses the scan.
    bool get_bar_for_general(tsb::TableManager& manager, const TimeStopMap& stops, const RefData& ref, int span,
                             const FrameMap& frames, bool one_symbol, const std::vector<std::string>& fields,
                             bool pre_fill);

  private:
    // The reader of a bar table by name, null when it does not exist.
    using TableResolver = std::function<std::shared_ptr<tsb::TableHelper>(const std::string&)>;
    // get_bar_for_general over tables resolved by `tables` (the cache's held readers for the
    // provider's own reads); `fill_cache` keeps the blocks read in the block cache.
    bool read_symbol(const TableResolver& tables, const BarTimeStops& stops, const RefData& ref, int span,
                     const FrameMap& frames, bool one_symbol, const std::vector<std::string>& fields, bool pre_fill,
                     bool fill_cache);
    static bool fits_block_cache(const LocalCacheProxy& cache, size_t rows);
    FrameMap read_list(const BarTimeStops& stops, const std::vector<RefData>& refs, int span,
                       const BarOptions& options, const std::string& emptyText);
    FrameMap read_one(const BarTimeStops& stops, const RefData& ref, int span, const BarOptions& options,
                      const std::string& emptyText);
    std::shared_ptr<LocalCacheProxy> lock_cache() const;

    std::weak_ptr<LocalCacheProxy> cache_;
    std::shared_ptr<BarDataHost> host_;
};

}  // namespace Tavrin
