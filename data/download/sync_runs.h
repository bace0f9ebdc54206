#pragma once
// The three runs that fill one table of the cache through its adaptor and mark what is held:
// day by day, in 90-day windows, and minute bars per day and chunk of symbols. Today is never
// marked as held (its data is still growing); each run writes the records it touched after every
// table (by-day, range) or day (minute bars), always after the rows are stored.

#include <set>
#include <string>
#include <vector>

#include "data/download/download_interface.h"
#include "data/cache/local_cache.h"

namespace Tavrin {

class DownloadProxy;

// Symbols per minute-bar request by the table's interval; 1 for other tables.
int get_symbol_chunk_size(const std::string& table);
// "BAR_MIN_<interval>_<symbol with . as _>", "BAR_TICK__<symbol>", else empty.
std::string get_symbol_sync_name(const std::string& table, const std::string& symbol);
// True for a per-symbol record name (BAR_MIN_1_600000_SH, BAR_TICK__600000_SH): bookkeeping of a
// market table, not a table that can be fetched.
bool is_symbol_sync_name(const std::string& name);

// Each returns 0, or the first failure: an adaptor code, 15 for a trade day without data, or a
// record write's code. The by-day and minute runs go on after a failure; the range run stops.
// A report answering false (the manager's stop check) stops each run after the unit in hand
// with 8 (data not ready) and context.stopped: what is stored by then stays marked held, the
// table's summary is left.
int sync_data_one(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context, TableSyncInfo& record,
                  const std::vector<int>& days);
int sync_data_range(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context, TableSyncInfo& record);
int sync_min_bar(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context,
                 const std::vector<std::string>& symbols, const std::set<int>& days);

// The summary after a run: min, max and cur widened to [start, end].
void update_record_range(TableSyncInfo& record, int start_date, int end_date);

}  // namespace Tavrin
