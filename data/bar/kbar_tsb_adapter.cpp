/*
 * Reads stored bars for one symbol or a list and lines them up with the calendar's time stops, one
 * row per stop. Reads by date range and by count first settle the stops, then go through read_list
 * or read_one to read_symbol, which scans the table by key and writes through a BarSink. With
 * pre-filling, a backward scan looks for an earlier bar when rows at the start have none.
 * Ex-factor adjustment comes last, once the columns are complete. The cache is held weakly and
 * locked per call, so the adapter does not keep it alive.
 */
#include "data/bar/kbar_tsb_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "api/converters.h"
#include "framework/log/rz_log.h"
#include "store/table_keys.h"

// The function name is joined to its neighbours as adjacent string literals, so it must be a
// literal and not a variable.
#define TSB_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::KBarTsbAdapter::" function "|"

namespace Tavrin {

namespace {

// Stands for "no close known yet" and is the value given to rows that no bar can fill.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stored order of the twelve values.
const char* const kStoredFields[12] = {"high",           "low",       "open",     "close",
                                       "volume",         "turnover",  "total_volume",
                                       "total_turnover", "pre_close", "position", "settle",
                                       "pre_settle"};
// These four are positions in kStoredFields and must move with it, because fillFromPrior picks
// values by them.
constexpr int kClose = 3;
constexpr int kPreClose = 8;
constexpr int kSettle = 10;
constexpr int kPreSettle = 11;
// A symbol's scan reads its table file ahead by what its rows take uncompressed (at most one
// stored row per time stop, so little past the range's end), up to this much per read call.
constexpr size_t kMaxBarReadahead = 256 * 1024;

// Dividing before multiplying keeps the result a whole number of rows. With 32-byte keys and
// 96-byte values a row takes 128 bytes, so 250 rows ask for 32000 bytes and 5000 rows are held to
// 2048, which is 262144 bytes.
size_t bar_scan_readahead(size_t rows) {
    return std::min(rows, kMaxBarReadahead / (kBarKeyBytes + kBarValueBytes)) * (kBarKeyBytes + kBarValueBytes);
}

// Builds a key whose byte order is symbol, then date, then time stop. Flipping the date's sign bit
// makes signed dates sort correctly as unsigned bytes: -1 becomes 7fffffff and 0 becomes 80000000.
// The stop is not flipped, so it must not be negative. The symbol must fit the fixed width, or the
// padding length would wrap around; read_symbol checks that first.
std::string barKey(const std::string& prefix, const std::string& symbol, int32_t date, int64_t timeStop) {
    std::string key = prefix;
    key.append(symbol);
    key.append(kBarSymbolWidth - symbol.size(), '\0');
    key += tsb::toBigEndian32(static_cast<uint32_t>(date) ^ 0x80000000u);
    key += tsb::toBigEndian64(static_cast<uint64_t>(timeStop));
    return key;
}

// Where one symbol's values go: the bar frame of a one-symbol read, or the symbol's column in
// every field frame of a list read. Holds the column vectors so a row costs no name lookups.
class BarSink {
  public:
    // A one-symbol sink takes the first frame and binds the twelve stored fields, whatever
    // `fields` says. A list sink binds this symbol's column in the frame of each requested field
    // and skips a field without a frame. Symbol and frames are kept by reference, so both must
    // outlive the sink.
    BarSink(const FrameMap& frames, bool oneSymbol, const std::string& symbol, const std::vector<std::string>& fields,
            bool preFill)
        : oneSymbol_(oneSymbol), symbol_(symbol), preFill_(preFill), frames_(frames) {
        if (oneSymbol) {
            frame_ = std::dynamic_pointer_cast<DataTableField>(frames.begin()->second);
            if (!frame_) throw std::logic_error("the bar frame is not a DataTableField");
            for (int i = 0; i < 12; ++i) columns_.push_back({kStoredFields[i], i, &frame_->mutable_double_column(kStoredFields[i])});
            symbols_ = &frame_->mutable_string_column("symbol");
            suspend_ = &frame_->mutable_int_column("suspend");
            return;
        }
        for (const std::string& field : fields) {
            auto found = frames.find(field);
            if (found == frames.end()) continue;
            auto frame = std::dynamic_pointer_cast<DataTableField>(found->second);
            if (frame) columns_.push_back({field, stored_bar_field_index(field), &frame->mutable_double_column(symbol)});
        }
    }

    // A row without a stored bar whose values are `value` (leading gaps, a symbol without rows).
    void appendMissing(double value) {
        // The value is written at once, so the row exists for fillFromPrior to overwrite later.
        for (Column& column : columns_) column.values->push_back(value);
        markMissing();
    }
    // Touches no value column: after a gap between bars those lag behind until padTo or finish
    // brings them level.
    void markMissing() {
        if (oneSymbol_) suspend_->push_back(1);
    }
    // Measuring the first column is enough, because the sink's columns grow together.
    void padTo(uint64_t rows, double lastClose) {
        if (columns_.empty() || columns_.front().values->size() >= rows) return;
        if (oneSymbol_) {
            DataTableField::pad_columns(rows, "", frame_, lastClose, preFill_);
        } else {
            pad_column_in_frames(rows, symbol_, frames_, lastClose, preFill_);
        }
    }
    // Expects the value columns to be level with the row before this one, which is why padTo runs
    // first.
    void writeStored(const StoredBarRow& row) {
        for (Column& column : columns_) column.values->push_back(row.values[column.stored]);
        if (oneSymbol_) suspend_->push_back(0);
    }
    // A row before the first stored bar, filled from the last bar before the range: high, low,
    // open and close (and, in a list read, every field whose pre-fill mode takes the caller's
    // value) take its close; one-symbol frames set the other prices from it as well and leave
    // the volume-like columns alone, list reads take every other field's stored value.
    void fillFromPrior(size_t index, const StoredBarRow& row) {
        for (Column& column : columns_) {
            if (index >= column.values->size()) continue;
            // Close is named apart so that it takes the prior close whatever its fill mode says.
            // The lookup throws for a field without a mode.
            const bool takesClose =
                column.field == "close" || BAR_FILL_MODE_PRE_FILL.at(column.field) == kFillCallerValue;
            if (takesClose) {
                (*column.values)[index] = row.values[kClose];
            } else if (!oneSymbol_ || column.stored == kPreClose || column.stored == kSettle ||
                       column.stored == kPreSettle) {
                (*column.values)[index] = row.values[column.stored];
            }
        }
    }
    // Missing rows after the last stored bar, then every column to the number of time stops.
    void finish(uint64_t rows, double lastClose) {
        // The suspend column is topped up with 1 here because rows after the last bar are not
        // visited by the scan.
        if (oneSymbol_) {
            while (suspend_->size() < rows) markMissing();
            // Every row of a one-symbol frame carries the symbol: written once here, not per row.
            symbols_->assign(rows, symbol_);
            DataTableField::pad_columns(rows, "", frame_, lastClose, preFill_);
        } else {
            pad_column_in_frames(rows, symbol_, frames_, lastClose, preFill_);
        }
    }

  private:
    // `stored` is the field's position in StoredBarRow::values, and `values` points into a frame
    // that the sink does not own.
    struct Column {
        std::string field;
        int stored;
        std::vector<double>* values;
    };
    bool oneSymbol_;
    const std::string& symbol_;
    bool preFill_;
    const FrameMap& frames_;
    std::shared_ptr<DataTableField> frame_;
    std::vector<Column> columns_;
    // Both stay null in a list read, so their use has to be guarded by oneSymbol_.
    std::vector<std::string>* symbols_ = nullptr;
    std::vector<int64_t>* suspend_ = nullptr;
};

}  // namespace

// The key must have the exact length, while a longer value is accepted and its extra bytes are
// ignored. On false the row is unchanged. Symbol and date are not decoded, since the scan range
// already fixes the symbol.
bool decode_bar_row(std::string_view key, std::string_view value, StoredBarRow& row) {
    if (key.size() != kBarKeyBytes || value.size() < kBarValueBytes) return false;
    uint64_t stop = 0;
    // Reverses the big-endian stop written by barKey. The cast to unsigned matters: a byte such as
    // 0x80 read as a signed char would set the higher bits as well. Bytes 01 02 at the end give 1
    // * 256 + 2 = 258.
    for (size_t i = 24; i < 32; ++i) stop = stop << 8 | static_cast<unsigned char>(key[i]);
    row.time_stop = static_cast<int64_t>(stop);
    std::memcpy(row.values, value.data(), sizeof row.values);  // native byte order, as written
    return true;
}

// Gives -1 for an unknown name, so a result used as an index must come from a checked field.
int stored_bar_field_index(const std::string& field) {
    for (int i = 0; i < 12; ++i) {
        if (field == kStoredFields[i]) return i;
    }
    return -1;
}

// A cache of another type leaves cache_ empty, and later calls then behave as if there were no
// cache.
KBarTsbAdapter::KBarTsbAdapter(const std::shared_ptr<DataCacheProxy>& cache, std::shared_ptr<BarDataHost> host)
    : cache_(std::dynamic_pointer_cast<LocalCacheProxy>(cache)), host_(std::move(host)) {}

// The returned pointer keeps the cache alive for the length of a read, even if its owner lets go
// meanwhile. A cache without a store counts as none.
std::shared_ptr<LocalCacheProxy> KBarTsbAdapter::lock_cache() const {
    auto cache = cache_.lock();
    return cache && cache->get_store() ? cache : nullptr;
}

// The qualified name is needed, as the member would otherwise hide the free function.
TimeStopMap KBarTsbAdapter::get_timestops(int start_date, int end_date, int span, const RefData& ref) {
    return Tavrin::get_timestops(*host_, start_date, end_date, span, ref);
}

// Walks back one trade date at a time from the date of end_time_ms until `count` stops are
// gathered or the calendar runs out, in which case fewer come back. If the end lies on the second
// bar of a day and count is 3, the result is those two bars and the last bar of the previous trade
// date. A count of zero or less gives an empty map.
TimeStopMap KBarTsbAdapter::get_timestops_by_count(int64_t end_time_ms, int count, int span, const RefData& ref) {
    TimeStopMap stops;
    if (count <= 0) return stops;
    int32_t date = host_->get_trade_date_by_market(end_time_ms, ref.trade_market);
    TSB_LOG(debug, "get_timestops_by_count") << "endtime:" << end_time_ms << "|timespan:" << span
                                             << "|trade_date:" << date << std::endl;
    const size_t wanted = static_cast<size_t>(count);
    while (stops.size() < wanted && date != 0) {
        const std::vector<BarTimeSlot> slots = host_->get_bar_time_slots(date, date, ref, span);
        // Going from the latest slot back makes the limit cut off the oldest bars. The map's size
        // is what counts, so a repeated stop is not counted twice.
        for (auto slot = slots.rbegin(); slot != slots.rend() && stops.size() < wanted; ++slot) {
            // A bar that ends exactly at end_time_ms is included; later ones on the same date are
            // passed over.
            if (slot->time_stop <= end_time_ms) stops[slot->time_stop] = slot->trade_date;
        }
        // A date of 0 means that nothing earlier exists and ends the loop.
        date = host_->get_prev_trade_date(date, ref.trade_market);
    }
    // Two stops are logged in the form [1000]=[20240102]|[2000]=[20240102].
    std::string entries;
    for (const auto& [stop, day] : stops) {
        entries += (entries.empty() ? "[" : "|[") + std::to_string(stop) + "]=[" + std::to_string(day) + "]";
    }
    TSB_LOG(debug, "get_timestops_by_count") << entries << std::endl;
    return stops;
}

namespace {

// No time stops is not an exception: the caller gets an empty map, and the text goes to the log
// and to standard output.
FrameMap emptyTimeStops(const std::string& text) {
    TSB_LOG(error, "get_bars") << text << std::endl;
    std::cout << text << std::endl;
    return {};
}

std::string rangeText(int start_date, int end_date) {
    return "the time_stops is empty!!!|start_date=" + std::to_string(start_date) +
           "|end_date=" + std::to_string(end_date);
}

std::string countText(int64_t end_time_ms) {
    return "the time_stops is empty!!!|end_time_ms=" + std::to_string(end_time_ms);
}

}  // namespace

// The results of the two checks are dropped, since read_list works them out again. They run here
// so that an unknown field is reported before the calendar is asked, and even when the symbol list
// is empty.
FrameMap KBarTsbAdapter::get_bars(int start_date, int end_date, const std::vector<RefData>& refs, int span,
                                  const BarOptions& options) {
    price_mode_from_string(options.price_mode);
    requested_bar_fields(options);
    if (refs.empty()) return {};
    // The first symbol's calendar sets the rows for the whole list. Bars of the other symbols are
    // fitted to those stops.
    const auto stops = host_->get_bar_time_stops(start_date, end_date, refs.front(), span);
    return read_list(*stops, refs, span, options, rangeText(start_date, end_date));
}

FrameMap KBarTsbAdapter::get_bars(int start_date, int end_date, const RefData& ref, int span,
                                  const BarOptions& options) {
    price_mode_from_string(options.price_mode);
    const auto stops = host_->get_bar_time_stops(start_date, end_date, ref, span);
    return read_one(*stops, ref, span, options, rangeText(start_date, end_date));
}

FrameMap KBarTsbAdapter::get_bars_by_count(int64_t end_time_ms, int count, const std::vector<RefData>& refs,
                                           int span, const BarOptions& options) {
    price_mode_from_string(options.price_mode);
    requested_bar_fields(options);
    if (refs.empty()) return {};
    // The first symbol also decides which trade dates the backward walk visits.
    return read_list(*BarTimeStops::make(get_timestops_by_count(end_time_ms, count, span, refs.front())), refs, span,
                     options, countText(end_time_ms));
}

FrameMap KBarTsbAdapter::get_bars_by_count(int64_t end_time_ms, int count, const RefData& ref, int span,
                                           const BarOptions& options) {
    price_mode_from_string(options.price_mode);
    return read_one(*BarTimeStops::make(get_timestops_by_count(end_time_ms, count, span, ref)), ref, span, options,
                    countText(end_time_ms));
}

// A repeated read finds its blocks again when they stayed cached, as they do for a plain
// RocksDB iterator. The cache is sharded, so even a read a little bigger than it keeps most of
// its blocks: 50 symbols of 5 years of daily bars in an 8 MB cache, where bypassing the cache
// made that read a fifth slower. A read of more than twice the cache keeps none of
// them and would only push out the blocks of other reads.
bool KBarTsbAdapter::fits_block_cache(const LocalCacheProxy& cache, size_t rows) {
    // Dividing the cache size avoids multiplying the row count. With 8 MiB of cache and 128 bytes
    // per row the limit is 2 * 8388608 / 128 = 131072 rows.
    const tsb::RocksWrapperPtr store = cache.get_store();
    return store && rows <= 2 * static_cast<uint64_t>(store->getConfig().block_cache_size) /
                                (kBarKeyBytes + kBarValueBytes);
}

// Shares one set of frames between the symbols, each filling its own column. Without an open cache
// the symbol reads are skipped and the frames still go through the adjustment step.
FrameMap KBarTsbAdapter::read_list(const BarTimeStops& stops, const std::vector<RefData>& refs, int span,
                                   const BarOptions& options, const std::string& emptyText) {
    const int mode = price_mode_from_string(options.price_mode);
    const std::vector<std::string> fields = requested_bar_fields(options);
    if (stops.empty()) return emptyTimeStops(emptyText);
    FrameMap frames = make_field_frames(stops, refs, fields);
    if (auto cache = lock_cache()) {
        const TableResolver tables = [&cache](const std::string& table) { return cache->barReader(table); };
        // The estimate covers the whole list, not one symbol, because the symbols' blocks compete
        // for the same cache.
        const bool fillCache = fits_block_cache(*cache, stops.size() * refs.size());
        std::set<std::string> read;
        for (const RefData& ref : refs) {
            // A repeated symbol shares its column: reading it again would make the column longer
            // than the time stops.
            if (!read.insert(ref.symbol).second) continue;
            // One symbol that cannot be read, for example because its market has no table,
            // discards the frames of the whole list.
            if (!read_symbol(tables, stops, ref, span, frames, false, fields, options.pre_fill, fillCache)) return {};
        }
    }
    // Has to follow the loop, since the frames hold unadjusted columns until then.
    host_->adjust_bars_by_ex_factor(frames, mode);
    return frames;
}

// The requested field list is not consulted: the frame carries the twelve value fields in any
// case. The result has one entry, keyed by the symbol.
FrameMap KBarTsbAdapter::read_one(const BarTimeStops& stops, const RefData& ref, int span, const BarOptions& options,
                                  const std::string& emptyText) {
    const int mode = price_mode_from_string(options.price_mode);
    if (stops.empty()) return emptyTimeStops(emptyText);
    // The capacity has one extra day of bars beyond the stops. bars_per_day throws for a span
    // outside its table, so such a span ends here.
    auto frame = std::make_shared<DataTableField>(BAR_FRAME_COLUMNS, stops.size() + bars_per_day(span));
    add_time_stop_columns(stops, *frame);
    auto cache = lock_cache();
    if (!cache) return {};
    FrameMap result{{ref.symbol, frame}};
    const TableResolver tables = [&cache](const std::string& table) { return cache->barReader(table); };
    const bool fillCache = fits_block_cache(*cache, stops.size());
    if (!read_symbol(tables, stops, ref, span, result, true, BAR_VALUE_FIELDS, options.pre_fill, fillCache)) return {};
    // `frame` is the same object that `result` holds, so the adjustment shows in what is returned.
    host_->adjust_frame_by_ex_factor(frame, mode);
    return result;
}

// Runs the same read over a given table manager instead of the cache. It does not fill the block
// cache and leaves ex-factor adjustment to the caller.
bool KBarTsbAdapter::get_bar_for_general(tsb::TableManager& manager, const TimeStopMap& stops, const RefData& ref,
                                         int span, const FrameMap& frames, bool one_symbol,
                                         const std::vector<std::string>& fields, bool pre_fill) {
    const TableResolver tables = [&manager](const std::string& table) { return manager.getTableHelper(table); };
    return read_symbol(tables, *BarTimeStops::make(stops), ref, span, frames, one_symbol, fields, pre_fill, false);
}

// Merges the stored bars with the time stops, both ascending. Take stops 10, 20, 30, 40 and bars
// at 20 and 40: row 10 is a leading gap, row 20 takes its bar, row 30 is padded once the bar at 40
// turns up, and that bar fills the last row. With pre-filling, row 10 is then filled from the
// latest bar before the range. False means that the symbol is too long, the table is absent or a
// scan failed; a symbol without bars is still true.
bool KBarTsbAdapter::read_symbol(const TableResolver& tables, const BarTimeStops& stops, const RefData& ref, int span,
                                 const FrameMap& frames, bool one_symbol, const std::vector<std::string>& fields,
                                 bool pre_fill, bool fill_cache) {
    // The sink takes the first frame of a one-symbol read without looking, so an empty map must
    // stop here.
    if (frames.empty()) {
        TSB_LOG(error, "get_bar_for_general") << "the dfs is empty!!!" << std::endl;
        throw std::logic_error("the dfs is empty!!!");
    }
    if (ref.symbol.size() > kBarSymbolWidth) {
        // Cutting it to 16 bytes would read another symbol's bars.
        TSB_LOG(error, "get_bar_for_general") << "symbol too long for a bar key|symbol=" << ref.symbol << std::endl;
        return false;
    }
    const std::string table = bar_interval_name(span) + "_" + ref.market;
    const auto reader = tables(table);
    if (!reader) {
        TSB_LOG(debug, "get_bar_for_general") << "table not exists, table=" << table << std::endl;
        return false;
    }
    // Has to come before front() and back() below, which need at least one stop.
    if (stops.empty()) return true;  // no rows to read into
    const std::vector<int64_t>& stopAt = stops.stops;
    const std::string prefix = tsb::makeTableKeyPrefix(reader->getTableInfo());
    // The trade date stands before the stop in the key, so both ends of the range pair a stop with
    // its own date.
    const std::string startKey =
        barKey(prefix, ref.symbol, static_cast<int32_t>(stops.dates.front()), stopAt.front());
    const std::string endKey = barKey(prefix, ref.symbol, static_cast<int32_t>(stops.dates.back()), stopAt.back());
    TSB_LOG(debug, "get_bar_for_general") << "start_time_ms:" << stopAt.front() << "|end_time_ms:" << stopAt.back()
                                          << "|time_stops.size:" << stops.size() << std::endl;
    const uint64_t rowCount = stopAt.size();

    BarSink sink(frames, one_symbol, ref.symbol, fields, pre_fill);
    bool found = false;
    // `cursor` is the index of the next free time stop and `row` the number of stops used up.
    // lastGap is the index of the last row before the first bar, or -1 if there is none.
    size_t cursor = 0;
    uint64_t row = 0;
    bool first = true;
    double lastClose = kNaN;
    int64_t lastGap = -1;
    size_t skipped = 0;
    size_t dropped = 0;
    auto scanFailed = [&](int32_t rc) {
        TSB_LOG(error, "get_bar_for_general") << "can't get kbar info!!!|table:" << table << "|rc:" << rc << std::endl;
        std::cout << "can't get kbar info!!!|table:" << table << "|rc:" << rc << std::endl;
        return false;
    };

    // Runs once per stored bar; returning true asks for the next one and false ends the scan.
    int32_t rc = reader->travelRecord(startKey, endKey, [&](const tsb::TableRecord& record) {
        StoredBarRow stored;
        // Unreadable rows are counted and passed over, then logged together after the scan, so one
        // bad row does not end the read.
        if (!decode_bar_row(record.keyView(), record.valueView(), stored)) {
            ++skipped;
            return true;
        }
        // Set before the bar finds a row. A bar later than the last stop has by then written the
        // missing rows itself, and the !found branch must not add them a second time.
        found = true;
        bool placed = false;
        while (cursor < rowCount) {
            ++row;
            // Before the first bar, gaps get real values straight away, still NaN at this point,
            // so that the backward scan has rows to overwrite.
            if (first && stopAt[cursor] < stored.time_stop) {
                sink.appendMissing(lastClose);
                lastGap = static_cast<int64_t>(cursor);
                ++cursor;
                continue;
            }
            // A bar goes to the first stop at or after its own time: with stops 20 and 30, a bar
            // at 25 lands in row 30.
            if (stopAt[cursor] >= stored.time_stop) {
                ++cursor;
                placed = true;
                break;
            }
            // For a gap between two bars the suspend mark is set now, and the values follow in
            // padTo.
            sink.markMissing();
            ++cursor;
        }
        if (!placed) {  // later than every time stop left: no row can take it
            ++dropped;
            return false;
        }
        // Closes the gap before this bar, using the close of the bar before it, so lastClose must
        // not be updated yet. In the example above, the bar at 40 arrives with row = 4, and
        // padding to 3 rows adds the one for 30.
        sink.padTo(row - 1, lastClose);
        // Without pre-filling lastClose stays NaN, so gaps are not given an older close.
        if (pre_fill) lastClose = stored.values[kClose];
        sink.writeStored(stored);
        first = false;
        // Once the last stop has its bar, the rest of the range need not be read.
        return row != rowCount;
    }, fill_cache, bar_scan_readahead(rowCount));
    if (skipped > 0) {
        TSB_LOG(error, "get_bar_for_general") << "bad bar rows skipped|table:" << table << "|symbol:" << ref.symbol
                                              << "|count:" << skipped << std::endl;
    }
    if (dropped > 0) {
        TSB_LOG(error, "get_bar_for_general") << "bar past the last time stop dropped|table:" << table
                                              << "|symbol:" << ref.symbol << std::endl;
    }
    if (rc != 0) return scanFailed(rc);
    // No readable bar came up, so the whole range is written as missing and can then be filled
    // from an earlier bar.
    if (!found) {
        for (uint64_t i = 0; i < rowCount; ++i) sink.appendMissing(lastClose);
    }
    // Needed when rows at the start have no bar. The fill begins at the last such row, or at the
    // last row of the range when no bar was found, and works down to row 0.
    if (pre_fill && (!found || lastGap >= 0)) {
        int64_t unfilled = found ? lastGap : static_cast<int64_t>(rowCount) - 1;
        // Zero bytes where date and stop would stand sort below the symbol's bars with
        // non-negative dates, so the backward scan stays within this symbol.
        const std::string lower = prefix + ref.symbol + std::string(kBarSymbolWidth - ref.symbol.size(), '\0') +
                                  std::string(8, '\0');
        rc = reader->rtravelRecord(lower, startKey, [&](const tsb::TableRecord& record) {
            StoredBarRow stored;
            if (!decode_bar_row(record.keyView(), record.valueView(), stored)) return true;
            // A bar later than the row to fill cannot be its past, so the scan moves on to an
            // older one.
            if (stopAt[unfilled] < stored.time_stop) return true;
            // One bar fills each open row whose stop is not before it. With rows 10 and 20 open
            // and a prior bar at 5, both are filled and `unfilled` ends at -1.
            while (unfilled >= 0 && stopAt[unfilled] >= stored.time_stop) {
                sink.fillFromPrior(static_cast<size_t>(unfilled), stored);
                --unfilled;
            }
            // Ends the scan when row 0 is done. If the table has no older bar, the remaining rows
            // keep NaN from the first pass.
            return unfilled >= 0;
        }, fill_cache);
        if (rc != 0) return scanFailed(rc);
    }
    // Runs after the backward scan and brings the columns to full length, which covers the stops
    // after the last bar.
    sink.finish(rowCount, lastClose);
    return true;
}

// Locks the cache directly and not through lock_cache, so a cache without a store still gets the
// call and answers for itself. 13 is returned when the cache is gone.
int KBarTsbAdapter::save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) {
    auto cache = cache_.lock();
    return cache ? cache->save_data(table, barKind, spanCount, bar) : 13;
}

int KBarTsbAdapter::save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) {
    auto cache = cache_.lock();
    return cache ? cache->save_data(table, barKind, spanCount, group) : 13;
}

// Finds the table by the interval's name and the symbol's market, the same name that read_symbol
// uses. Null comes back for an unknown symbol or without an open cache, so callers must test the
// result.
std::shared_ptr<tsb::TableHelper> KBarTsbAdapter::get_kbar_helper(const std::string& symbol, int span) {
    const RefData ref = host_->get_ref_data(symbol);
    if (ref.symbol.empty()) {
        TSB_LOG(error, "get_kbar_helper") << "symbol not exist!!! symbol = " << symbol << std::endl;
        return nullptr;
    }
    auto cache = lock_cache();
    if (!cache) return nullptr;
    tsb::TableManager manager(cache->get_store());
    return manager.getTableHelper(bar_interval_name(span) + "_" + ref.market);
}

}  // namespace Tavrin
