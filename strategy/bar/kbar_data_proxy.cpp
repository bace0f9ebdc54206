/*
 * Merges incoming bars into one group per symbol and bar length, and separately keeps frames laid
 * out on the day's time stops, which readers get cut at an end time. The two maps share a mutex
 * but do not feed each other. A batch runs from saveBarList through decompression and mergeGroup
 * to refreshCurrentDayBar. Frames must be built by createCurrentDayFrames before
 * updateCurrentDayFrame can fill them or getCurrentCacheDF can read them. Single and lost bars
 * take a third path, through storeBar to the local bar tables, and touch neither map.
 */
#include "strategy/bar/kbar_data_proxy.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "api/converters.h"
#include "data/bar/bar_group.h"
#include "data/bar/bar_provider.h"
#include "data/startup/inner_api.h"
#include "framework/log/rz_log.h"

#define CACHE_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

constexpr int kOk = 0;
constexpr int kNotSupported = 9;       // ENO_DO_NOT_SUPPORT
constexpr int kUncompressFailed = 11;  // ENO_DATA_UNCOMPRESS_FAIL
constexpr int kDataNotExist = 15;      // ENO_DATA_NOT_EXSIT
constexpr int kBinGroupCompress = 3;   // algo::KBT_BIN_GROUP_COMPRESS
constexpr int kTickBar = 4;
// 24 * 60 * 60; compared with KBar::timeSpan, which is in seconds, while time stops are in
// milliseconds.
constexpr int64_t kDayBarSeconds = 86400;

// Both forms must be missing: a batch that carries only plain data is not empty here and goes on
// to the binType check in saveBarList.
bool emptyBatch(const algo::KBarList& batch) { return batch.binBuf.empty() && batch.data.empty(); }

void logUnknownBinType(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch) {
    CACHE_LOG(error) << "unknown!tradeDate=" << tradeDate << "|binType=" << batch.binType << "|barType=" << barType
                     << "|interval=" << interval << std::endl;
}

// Keys and buffers are parallel lists, so binBufKey[i] may be read for a buffer i only after this
// has answered true.
bool keysMatchBuffers(const algo::KBarList& batch) {
    if (batch.binBufKey.size() == batch.binBuf.size()) return true;
    CACHE_LOG(error) << "save bargroup binBuf not match!binBuf size=" << batch.binBuf.size()
                     << "|binBufKey size=" << batch.binBufKey.size() << std::endl;
    return false;
}

// Appends to both columns for each stop, which keeps them the same length and row i of one
// belonging to row i of the other.
void addTimeStopRows(DataTableField& frame, const DayTimeStops& timeStops) {
    for (const auto& [tradeDate, timeStop] : timeStops) {
        frame.add_int_value("trade_date", tradeDate);
        frame.add_int64_value("time_stop", timeStop);
    }
}

// The number of time stops not later than endTimeMs.
size_t stopsUpTo(const std::vector<int64_t>& times, int64_t endTimeMs) {
    // The search needs ascending times. An equal stop counts: for stops 100, 160, 220 an end of
    // 160 or 170 gives 2, 99 gives 0 and 220 gives 3.
    return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), endTimeMs) - times.begin());
}

std::string endBeforeFirstLine(int64_t endTimeMs, int64_t first) {
    return "the endTimeMs[" + std::to_string(endTimeMs) + "] is smaller than the first bar timstop [" +
           std::to_string(first) + "] of the current day!!!";
}

// The first `rows` values (all of them when `cut` is false).
template <typename T>
std::vector<T> leading(const std::vector<T>& values, size_t rows, bool cut) {
    // With `cut` false or too few values the whole vector is copied, so a short column stays short
    // and the iterator arithmetic below never passes the end.
    if (!cut || rows >= values.size()) return values;
    return std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows));
}

// The first `filled` rows of a frame as a new frame (all rows when filled is 0 or beyond the
// row count), as slice_rows gives them; only those rows are copied, since the loop cuts the
// day's frame on every read.
std::shared_ptr<DataTableField> firstRows(FactorDataFrame& frame, size_t filled) {
    // The reference cast throws std::bad_cast when the frame is of another type, so only
    // DataTableField frames may be cached.
    auto& table = dynamic_cast<DataTableField&>(frame);
    std::vector<std::string> names = table.get_columns();
    // The row count is taken from the first column, and the names.empty() test must stand before
    // names.front(). A frame with ten stops and filled = 0 therefore comes back with all ten stop
    // rows, not as an empty frame.
    if (filled == 0 || names.empty() || filled > table.get_column(names.front()).size()) {
        return std::make_shared<DataTableField>(table);
    }
    // Pointers rather than copies of the source columns; they hold because the table is not
    // changed while this runs, which the caller's lock ensures for cached frames.
    std::vector<const TableColumn*> sources;
    std::vector<ColumnDesc> columns;
    sources.reserve(names.size());
    columns.reserve(names.size());
    for (std::string& name : names) {
        // The column is looked up before its name is moved into the description; the other way
        // round the lookup would see a moved-from string.
        sources.push_back(&table.get_column(name));
        columns.emplace_back(std::move(name), sources.back()->kind, sources.back()->tag);
    }
    auto out = std::make_shared<DataTableField>(columns, 0);
    for (size_t i = 0; i < columns.size(); ++i) {
        const TableColumn& from = *sources[i];
        TableColumn& to = out->get_column(columns[i].name);
        // Only the vector that belongs to the column's kind is cut, and the other two are copied
        // as they are. Timestamps live in the integer vector, so both kinds cut that one.
        to.doubles = leading(from.doubles, filled, from.kind == TableColumn::kDouble);
        to.integers = leading(from.integers, filled,
                              from.kind == TableColumn::kInteger || from.kind == TableColumn::kTimestamp);
        to.strings = leading(from.strings, filled, from.kind == TableColumn::kString);
    }
    return out;
}

// Escape code 31 switches the terminal to red and 37 to white, so the text that follows is white
// rather than the terminal's default colour.
void writeRedLine(const std::string& text) {
    std::cout << "\033[31m" << text << "\n\n" << "\033[37m" << std::flush;
}

}  // namespace

const std::vector<ColumnDesc>& symbolFrameColumns() {
    // Built once on the first call, which the language makes thread-safe for a local static; the
    // returned reference stays valid until the program ends.
    static const std::vector<ColumnDesc> columns = [] {
        std::vector<ColumnDesc> out = {ColumnDesc("symbol", TableColumn::kString, 0),
                                       ColumnDesc("trade_date", TableColumn::kInteger, 0),
                                       ColumnDesc("time_stop", TableColumn::kTimestamp, 0)};
        for (const char* name : {"high", "low", "open", "close", "settle", "volume", "turnover", "total_volume",
                                 "total_turnover", "position"}) {
            out.emplace_back(name, TableColumn::kDouble, 0);
        }
        return out;
    }();
    return columns;
}

KBarDataProxy::KBarDataProxy(std::shared_ptr<DataApi> dataApi, std::shared_ptr<InnerKbarApi> bars)
    : dataApi_(std::move(dataApi)), bars_(std::move(bars)) {}

KBarDataProxy::~KBarDataProxy() = default;

// The flag is stored before doInit runs, so an override can already rely on isBackTest(). Relaxed
// order is enough for the flag alone, but it publishes no other data to threads that read it.
bool KBarProxy::init(const std::string& cachePath, bool isBackTest) {
    isBackTest_.store(isBackTest, std::memory_order_relaxed);
    return doInit(cachePath, isBackTest);
}

// The namespace qualifier is needed: inside the class the plain name finds this static member
// first, and the call would recurse without end.
bool KBarProxy::binToBarGroupBin(const std::string& bin, algo::KBarGroupBin& out) {
    return Tavrin::binToBarGroupBin(bin, out);
}

bool KBarProxy::binToBarGroup(const std::string& bin, algo::KBarGroup& out) { return Tavrin::binToBarGroup(bin, out); }

// The maps start empty and are filled by later calls, so there is nothing to prepare and neither
// argument is used.
bool KBarDataProxy::doInit(const std::string&, bool) { return true; }

// ---- the day's bars ----------------------------------------------------------------------------

int KBarDataProxy::saveBarList(int32_t tradeDate, int barType, int interval, const algo::KBarList& batch,
                               bool onlyToCache) {
    // Tested before the batch form, so an empty batch answers 0 whatever its binType says.
    if (emptyBatch(batch)) return kOk;
    // The day's cache is reached only with onlyToCache set and a bar type other than tick; a tick
    // batch goes on to the checks below even when onlyToCache is set.
    if (barType != kTickBar && onlyToCache) return saveBarListToTradeDayCache(tradeDate, barType, interval, batch);
    if (batch.binType != kBinGroupCompress) {
        logUnknownBinType(tradeDate, barType, interval, batch);
        return kNotSupported;
    }
    // Bar groups outside the day's cache belong to the local store, which this cache is not.
    CACHE_LOG(error) << "save bargroupbin failed!tradeDate=" << tradeDate << "|barType=" << barType
                     << "|interval=" << interval << "|ret=" << kNotSupported << std::endl;
    return kOk;
}

// The trade date, bar type and interval arguments serve only the log lines. Where a bar lands is
// decided by its own symbol, timeSpan and tradeDate.
int KBarDataProxy::saveBarListToTradeDayCache(int32_t tradeDate, int barType, int interval,
                                              const algo::KBarList& batch) {
    if (batch.binType != kBinGroupCompress) {
        logUnknownBinType(tradeDate, barType, interval, batch);
        return kNotSupported;
    }
    if (!keysMatchBuffers(batch)) return kUncompressFailed;
    // Groups are merged as they are unpacked and nothing is rolled back: if the second of three
    // fails, the bars of the first stay in the cache and the third is not read. Unpacking runs
    // without the lock, which is taken only for each bar.
    for (size_t i = 0; i < batch.binBuf.size(); ++i) {
        algo::KBarGroup group;
        if (!binToBarGroup(batch.binBuf[i], group)) {
            CACHE_LOG(error) << "kbar proxy uncompree failed!symbol=" << batch.binBufKey[i]
                             << "|currentTradeDate=" << tradeDate << "|barType=" << barType << "|interval=" << interval
                             << std::endl;
            return kUncompressFailed;
        }
        mergeGroup(group);
    }
    return kOk;
}

void KBarDataProxy::mergeGroup(const algo::KBarGroup& group) {
    // Bars from a batch are marked final, so the next later bar is appended after them instead of
    // replacing the last one.
    for (const algo::KBar& bar : group.bars) refreshCurrentDayBar(bar, true);
}

// Keeps a group's bars in ascending time stop by comparing the new bar with the last one only. For
// a minute series: stop 100 final, then 160 not final gives two bars; another 160 replaces the
// second; 220 replaces it as well, because the last bar was not final. Had 160 been final, 220
// would have become the third bar.
void KBarDataProxy::refreshCurrentDayBar(const algo::KBar& bar, bool lastBarFinal) {
    // The bar length is part of the key, so one symbol's minute and day bars are kept in separate
    // groups. currentDayBars must build its key the same way to find them.
    const std::string key = make_underscore_key(bar.symbol, bar.timeSpan);
    std::lock_guard<std::mutex> guard(mutex_);
    // One lookup both finds and creates the group; `created` tells a fresh, default-filled entry
    // from one whose date and last bar can be compared.
    auto [it, created] = currentDayBars_.try_emplace(key);
    CurrentDayBarGroup& entry = it->second;
    if (created) {
        entry.tradeDate = bar.tradeDate;
        entry.group.key = bar.symbol;
        entry.group.timeSpan = bar.timeSpan;
        entry.group.bars.push_back(bar);
        entry.lastBarFinal = lastBarFinal;
        return;
    }
    // A group holds bars of a single trade date. A bar of another date drops the earlier ones and,
    // through the empty branch below, becomes the first bar, so the old lastBarFinal plays no
    // part.
    if (entry.tradeDate != bar.tradeDate) {
        CACHE_LOG(info) << "tradedate change!barKey :" << key << "|last tradedate=" << entry.tradeDate
                        << "|bar tradedate=" << bar.tradeDate << std::endl;
        entry.tradeDate = bar.tradeDate;
        entry.group.bars.clear();
    }
    std::vector<algo::KBar>& bars = entry.group.bars;
    if (bars.empty()) {
        bars.push_back(bar);
        entry.lastBarFinal = lastBarFinal;
        return;
    }
    algo::KBar& last = bars.back();
    // A day series has one bar per trade date, so a new day bar replaces the last one whatever its
    // time stop. For other lengths an equal stop means a newer state of the same bar.
    if (bar.timeSpan == kDayBarSeconds || bar.timeStop == last.timeStop) {
        last = bar;
    } else if (bar.timeStop > last.timeStop) {
        if (entry.lastBarFinal) {
            bars.push_back(bar);
        } else {
            last = bar;
        }
    } else {
        CACHE_LOG(error) << "error bar timestamp!barlast=" << last.writeToJsonString() << "|bar="
                         << bar.writeToJsonString() << std::endl;
    }
    entry.lastBarFinal = lastBarFinal;
}

void KBarDataProxy::clearCurrentDayBars() {
    std::lock_guard<std::mutex> guard(mutex_);
    currentDayBars_.clear();
}

bool KBarDataProxy::currentDayBars(const std::string& symbol, int64_t barLength, CurrentDayBarGroup& out) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = currentDayBars_.find(make_underscore_key(symbol, barLength));
    if (found == currentDayBars_.end()) return false;
    // The whole group is copied under the lock, so the caller's copy does not change with later
    // bars. When there is no group, `out` is left as it was.
    out = found->second;
    return true;
}

size_t KBarDataProxy::currentDayBarKeys() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return currentDayBars_.size();
}

// ---- the local bar tables ----------------------------------------------------------------------

int KBarDataProxy::saveBar(const algo::KBar& bar, bool) {
    storeBar(bar);
    return kOk;
}

// Writes to the tables outside mutex_, so slow storage does not hold up readers of the day's
// cache. If the tables or the data API are missing, the bar is logged and dropped.
void KBarDataProxy::storeBar(const algo::KBar& bar) {
    // A local shared pointer keeps the tables alive during the write. The looked-up one is not
    // stored in bars_, so concurrent calls do not write to a shared member.
    std::shared_ptr<InnerKbarApi> bars = bars_;
    if (!bars && dataApi_) bars = InnerKbarApi::get_inner_api(dataApi_->kbar);
    // The data API is required even when the tables were passed to the constructor, because the
    // market in the table name comes from its reference data.
    if (!bars || !dataApi_) {
        CACHE_LOG(error) << "no local bar tables!symbol=" << bar.symbol << "|timeSpan=" << bar.timeSpan << std::endl;
        return;
    }
    // One table per bar length and market: the interval's name, an underscore, then the symbol's
    // market.
    const std::string table =
        bar_interval_name(static_cast<int>(bar.timeSpan)) + "_" + dataApi_->get_ref_data(bar.symbol).market;
    int kind = 0;
    int count = 0;
    // Splits the length in seconds into a unit and a number of units, the form in which save_data
    // takes it beside the table name.
    bar_span_from_seconds(bar.timeSpan, kind, count);
    bars->save_data(table, static_cast<uint32_t>(kind), static_cast<uint32_t>(count), bar);
}

// Unlike saveBarList, an empty batch answers 15 here, so the caller can tell that nothing was
// written back. binType is not checked; each buffer is simply unpacked.
int KBarDataProxy::saveTradingLostBars(const algo::KBarList& batch, bool) {
    if (emptyBatch(batch)) {
        CACHE_LOG(debug) << "the Trading Lost BarList is empty!!!" << std::endl;
        return kDataNotExist;
    }
    if (!keysMatchBuffers(batch)) return kUncompressFailed;
    for (const std::string& bin : batch.binBuf) {
        algo::KBarGroup group;
        if (!binToBarGroup(bin, group)) {
            CACHE_LOG(error) << "kbar proxy uncompressed failed!" << std::endl;
            return kUncompressFailed;
        }
        // Bars of groups unpacked before a failing one are already in the tables when 11 is
        // returned, so a retry of the batch writes them again.
        for (const algo::KBar& bar : group.bars) storeBar(bar);
    }
    return kOk;
}

// ---- group writes this cache does not take -----------------------------------------------------

int KBarDataProxy::saveBarGroup(int32_t tradeDate, const algo::KBarGroup&) {
    CACHE_LOG(debug) << "not support|" << tradeDate << std::endl;
    return kOk;
}

int KBarDataProxy::saveBarGroupBin(int32_t tradeDate, const algo::KBarGroupBin&) {
    CACHE_LOG(debug) << "not support|" << tradeDate << std::endl;
    return kOk;
}

// Wraps the single group as a batch of one key and one buffer, which keeps the two lists equal in
// size, and hands it to the batch form; that one logs and answers 0 without storing.
int KBarDataProxy::saveBarGroupOriBin(int32_t tradeDate, const std::string& key, int barType, int interval,
                                      const std::string& bin) {
    CACHE_LOG(debug) << "not support|" << tradeDate << std::endl;
    algo::KBarList batch;
    batch.binType = kBinGroupCompress;
    batch.binBufKey = {key};
    batch.binBuf = {bin};
    return saveBarGroupOriBinBat(tradeDate, barType, interval, batch);
}

int KBarDataProxy::saveBarGroupOriBinBat(int32_t tradeDate, int, int, const algo::KBarList&) {
    CACHE_LOG(debug) << "not support|" << tradeDate << std::endl;
    return kOk;
}

// ---- frames of the day's time stops ------------------------------------------------------------

FrameMap KBarDataProxy::createSymbolFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) {
    // Only the symbol, date and stop columns are written here. The ten value columns are left to
    // be filled later, and getCurrentCacheDF takes the length of "close" as the number of bars
    // filled so far.
    FrameMap frames;
    for (const std::string& symbol : symbols) {
        auto frame = std::make_shared<DataTableField>(symbolFrameColumns(), timeStops.size());
        for (const auto& [tradeDate, timeStop] : timeStops) {
            frame->add_string_value("symbol", symbol);
            frame->add_int_value("trade_date", tradeDate);
            frame->add_int64_value("time_stop", timeStop);
        }
        frames[symbol] = frame;
    }
    return frames;
}

// The layout is turned round compared with createSymbolFrames: one frame per bar field, with a
// column for each symbol, instead of one frame per symbol with a column for each field.
FrameMap KBarDataProxy::createFieldFrames(const std::vector<std::string>& symbols, const DayTimeStops& timeStops) {
    std::vector<ColumnDesc> columns = {ColumnDesc("trade_date", TableColumn::kInteger, 0),
                                       ColumnDesc("time_stop", TableColumn::kTimestamp, 0)};
    for (const std::string& symbol : symbols) columns.emplace_back(symbol, TableColumn::kDouble, 0);
    FrameMap frames;
    for (const std::string& field : BAR_VALUE_FIELDS) {
        auto frame = std::make_shared<DataTableField>(columns, timeStops.size());
        addTimeStopRows(*frame, timeStops);
        frames[field] = frame;
    }
    return frames;
}

bool KBarDataProxy::createCurrentDayFrames(const std::vector<std::string>& symbols,
                                           const std::map<int32_t, DayTimeStops>& timeStops) {
    // With no bar lengths given, false is returned and the frames already cached stay in place.
    if (timeStops.empty()) return false;
    for (const auto& [barLength, stops] : timeStops) {
        // Frames are built before the lock is taken, so readers wait only for the exchange. The
        // lock is taken anew for each length, so a reader in between may find one length renewed
        // and the next still old. Lengths not named keep their frames.
        FrameMap frames = createSymbolFrames(symbols, stops);
        std::lock_guard<std::mutex> guard(mutex_);
        currentDayFrames_[barLength] = std::move(frames);
    }
    return true;
}

// The trade date is not used: frames of all bar lengths go. Until createCurrentDayFrames runs
// again, the single-symbol read throws and the field read returns an empty map.
void KBarDataProxy::clearCurrentDayFrames(int64_t) {
    std::lock_guard<std::mutex> guard(mutex_);
    currentDayFrames_.clear();
}

bool KBarDataProxy::updateCurrentDayFrame(int64_t barLength, const std::string& name,
                                          const std::function<void(DataTableField&)>& fill) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto length = currentDayFrames_.find(barLength);
    if (length == currentDayFrames_.end()) return false;
    const auto frame = length->second.find(name);
    if (frame == length->second.end() || !frame->second) return false;
    // `fill` runs with the mutex held, and the mutex is not recursive: calling a locking method of
    // this cache from it would deadlock. The frame reference must not be kept after the call,
    // since only the lock protects it.
    fill(dynamic_cast<DataTableField&>(*frame->second));
    return true;
}

// The map has one entry with a null frame, so empty() is false on it. It differs from the `{}`
// that getCurrentCacheDF returns, and a caller must test the pointer before using it.
FrameMap KBarDataProxy::emptyFrameMap() { return FrameMap{{std::string(), nullptr}}; }

FrameMap KBarDataProxy::getCurrentCacheDF(const std::string& symbol, int64_t barLength, int64_t endTimeMs,
                                          uint32_t& rowCount) {
    // Set first, so that the exits before the cut report 0 rows rather than a value left by the
    // caller.
    rowCount = 0;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto length = currentDayFrames_.find(barLength);
    if (length == currentDayFrames_.end()) {
        CACHE_LOG(error) << "the timeSpan bar is not pushed!!!" << std::endl;
        throw std::runtime_error("the timeSpan bar is not pushed!!!");
    }
    const auto found = length->second.find(symbol);
    if (found == length->second.end() || !found->second) {
        CACHE_LOG(error) << "create the column not has the symbol!!!" << symbol << std::endl;
        throw std::runtime_error("create the column not has the symbol!!!");
    }
    FactorDataFrame& frame = *found->second;
    const std::vector<int64_t>& times = frame.get_int_column("time_stop");
    if (times.empty()) {
        CACHE_LOG(error) << "the created column is not complete,not filling the timestops!!!" << std::endl;
        throw std::runtime_error("the created column is not complete,not filling the timestops!!!");
    }
    // Rules out n = 0 below: once past this test at least the first stop is not later than
    // endTimeMs.
    if (endTimeMs < times.front()) {
        CACHE_LOG(error) << endBeforeFirstLine(endTimeMs, times.front()) << std::endl;
        throw std::runtime_error("the endTimeMs:is smaller than the first bar timstop of the current day!!!");
    }
    // With stops 100, 160, 220 and an end of 170, n is 2. An end of 220 or more gives 3, the full
    // count, and is answered with an empty map and rowCount 0.
    const size_t n = stopsUpTo(times, endTimeMs);
    if (n == times.size()) {
        CACHE_LOG(error) << "the endTimeMS is not belong today's timestops!!!" << std::endl;
        return {};
    }
    rowCount = static_cast<uint32_t>(n);
    // Values may lag behind the clock but not run ahead of it. With n = 2 and one close value the
    // frame has one row while rowCount still says 2; three close values would show a bar later
    // than endTimeMs, so that throws.
    const size_t filled = frame.get_double_column("close").size();
    if (filled > n) throw std::runtime_error("error fill in cacheDF!!!");
    return FrameMap{{symbol, firstRows(frame, filled)}};
}

FrameMap KBarDataProxy::getCurrentCacheDF(const std::vector<std::string>& symbols, int64_t barLength,
                                          int64_t endTimeMs, uint32_t& rowCount,
                                          const std::vector<std::string>& fields) {
    rowCount = 0;
    std::unique_lock<std::mutex> guard(mutex_);
    const auto length = currentDayFrames_.find(barLength);
    if (length == currentDayFrames_.end()) {
        // Released before the console write, so a slow terminal does not block the threads that
        // store bars.
        guard.unlock();
        writeRedLine("the time span bar is not required!!!");
        return {};
    }
    return cutFieldFrames(length->second, symbols, endTimeMs, rowCount, fields);
}

// Takes no lock itself: the caller must hold mutex_ for the whole call, because `cached` is a
// reference into the guarded map.
FrameMap KBarDataProxy::cutFieldFrames(const FrameByName& cached, const std::vector<std::string>& symbols,
                                       int64_t endTimeMs, uint32_t& rowCount,
                                       const std::vector<std::string>& fields) const {
    if (cached.empty()) return {};
    const auto close = cached.find("close");
    if (close == cached.end() || !close->second) {
        CACHE_LOG(error) << "create the column not has close!!!" << std::endl;
        throw std::runtime_error("create the column not has close");
    }
    const std::vector<int64_t>& times = close->second->get_int_column("time_stop");
    // Where the single-symbol read throws for missing stops or too early an end, this one logs at
    // debug level and returns an empty map with rowCount still 0.
    if (times.empty() || endTimeMs < times.front()) {
        CACHE_LOG(debug) << endBeforeFirstLine(endTimeMs, times.empty() ? 0 : times.front()) << std::endl;
        return {};
    }
    const size_t n = stopsUpTo(times, endTimeMs);
    if (n == times.size()) {
        CACHE_LOG(error) << "the endTimeMS is not belong today's timestops!!!" << std::endl;
        return {};
    }
    rowCount = static_cast<uint32_t>(n);
    std::map<std::string, std::shared_ptr<DataTableField>> kept;
    for (const auto& [name, frame] : cached) {
        // A null frame is left out of `kept`, so it raises an error only if its field is among
        // those asked for.
        if (!frame) continue;
        const size_t filled = frame->get_int_column("time_stop").size();
        if (filled > n) throw std::runtime_error("error fill in cacheDF!!!");
        kept[name] = firstRows(*frame, filled);
    }

    // The result puts time_stop before trade_date, the reverse of createFieldFrames, so columns
    // should be addressed by name and not by position.
    std::vector<ColumnDesc> columns = {ColumnDesc("time_stop", TableColumn::kTimestamp, 0),
                                       ColumnDesc("trade_date", TableColumn::kInteger, 0)};
    for (const std::string& symbol : symbols) columns.emplace_back(symbol, TableColumn::kDouble, 0);
    std::map<std::string, std::shared_ptr<DataTableField>> made;
    for (const std::string& field : fields) {
        // A field named twice in the request is made once, so the result can hold fewer frames
        // than `fields` has entries.
        if (made.count(field) != 0) continue;
        try {
            made[field] = std::make_shared<DataTableField>(columns, n);
        } catch (const std::exception& e) {
            CACHE_LOG(error) << "make_shared<DataTableField> failed!!!" << e.what() << std::endl;
            throw std::runtime_error("make_shared<DataTableField> failed!!!");
        }
    }
    FrameMap result;
    for (const auto& [field, frame] : made) {
        const auto copy = kept.find(field);
        if (copy == kept.end()) {
            CACHE_LOG(error) << "the cacheDF fields is not complete" << field << std::endl;
            throw std::runtime_error("the cacheDF fields is not complete!!!");
        }
        // Values are taken from the cut copies in `kept`, not from the cached frames, and only the
        // columns of the requested symbols are carried over.
        frame->set_int_column("time_stop", copy->second->get_int_column("time_stop"));
        frame->set_int_column("trade_date", copy->second->get_int_column("trade_date"));
        for (const std::string& symbol : symbols) {
            frame->set_double_column(symbol, copy->second->get_double_column(symbol));
        }
        result[field] = frame;
    }
    return result;
}

}  // namespace Tavrin
