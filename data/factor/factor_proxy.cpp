/*
 * Answers factor queries as tables: provider callbacks fill lists keyed by symbol or factor, the
 * lists are put on trade dates, and a frame is built from them. The windowed queries share one
 * path: resolve trade dates through the host, read that range, read again for non-daily factors,
 * align, then build and check the frame. Apart from the raw read, the public queries wrap a
 * private method that returns a code, and turn a non-zero code into a log line and an empty
 * pointer. The single-day and raw queries skip the calendar. The adapter at the end serves as
 * host, answering from shared tools.
 */
#include "data/factor/factor_proxy.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/eno_codes.h"
#include "data/factor/factor_local.h"
#include "data/factor/factor_service.h"
#include "framework/log/rz_log.h"
#include "tavrin/time_util.h"

namespace Tavrin {

// Leaves the stream expression open: the caller chains its message and ends it with std::endl.
#define PROXY_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::FactorProxy::" << function << "|"

namespace {

using ValueMap = std::unordered_map<std::string, std::vector<ValueField>>;
using CellMap = std::unordered_map<std::string, std::vector<TableCell>>;

// Date first, then report, so several periods recorded on one date end with the highest:
// (20240430, 20231231) comes before (20240430, 20240331). Records equal in both keys have no
// guaranteed order, as std::sort is not stable.
template <typename R>
void sortByDateKey(std::vector<R>& records) {
    std::sort(records.begin(), records.end(),
              [](const R& a, const R& b) { return std::pair(a.date, a.report) < std::pair(b.date, b.report); });
}

// Report first, then date, so the records of one period sit together: period 20231231 dated
// 20240430 comes before period 20240331 dated 20240425, although its date is later.
template <typename R>
void sortByRecordKey(std::vector<R>& records) {
    std::sort(records.begin(), records.end(),
              [](const R& a, const R& b) { return std::pair(a.report, a.date) < std::pair(b.report, b.date); });
}

// One per trade date: daily factors keep their own dates (NaN where missing), the others are
// filled by the factor's rule. The results of align and fill are not consulted: the records are
// used as those left them.
template <typename R>
void alignOnDates(const FactorMeta& meta, const std::vector<int32_t>& dates, std::vector<R>& records, bool strict) {
    if (meta.storage == 1) {
        sortByDateKey(records);
        FactorTool::filter_by_date(dates, records);
        FactorTool::align_by_date(dates, records);
    } else {
        // Sorting here also merges the two provider reads, which were simply appended one after
        // the other.
        sortByRecordKey(records);
        FactorTool::fill_by_date(dates, records, meta.fill, strict);
    }
}

// The frame builders' out-of-range error (ragged lists) is a failed operation, not an escape.
template <typename Map>
int buildFrame(const Map& map, TableField& frame) {
    // Only the builder for the map's own element type is compiled in. Exceptions other than
    // std::out_of_range pass through to the caller.
    try {
        if constexpr (std::is_same_v<Map, ValueMap>) FactorTool::values_to_frame(map, frame);
        else FactorTool::rows_to_frame(map, frame);
    } catch (const std::out_of_range&) {
        return ENO_KBAR_DATA_UNVALID;
    }
    return 0;
}

// The receiver keeps a reference to `map`, so the map must outlive each read that uses the
// receiver. The flag picks the key: the symbol when one factor is read for many symbols, the
// factor when many factors are read for one symbol.
FactorAnyValueReceiver valueCollector(ValueMap& map, bool byFactor) {
    return FactorAnyValueReceiver(
        [&map, byFactor](const std::string& factor, const std::string& symbol, const FactorValue& value) {
            // The cast stores only the ValueField part, as a copy. The copy is needed because the
            // service client reuses one FactorValue object for successive callbacks.
            map[byFactor ? factor : symbol].push_back(static_cast<const ValueField&>(value));
        },
        nullptr, false);
}

// Moves the contents out, so the caller's local frame must not be used afterwards.
std::shared_ptr<FactorDataFrame> handOver(TableField& frame) {
    return std::make_shared<TableField>(std::move(frame));
}

// Builds the frame and checks it: 208 with the debug line when it is ragged or has no column.
// `named` is the factor and its bar, or empty where the line names no factor.
template <typename Map>
int finishFrame(const Map& map, TableField& frame, const char* function, const std::string& named, int32_t first,
                int32_t last, int count) {
    if (buildFrame(map, frame) == 0 && frame.is_rectangular()) return 0;
    // With `named` "pe|", a rectangular check that fails, a window of 20240102 to 20240105 and
    // count 0, the line ends "invalid data|empty=0|pe|20240102~20240105 0".
    PROXY_LOG(debug, function) << "invalid data|empty=" << (frame.get_columns().empty() ? 1 : 0) << "|" << named
                               << first << "~" << last << " " << count << std::endl;
    return ENO_KBAR_DATA_UNVALID;
}

}  // namespace

std::shared_ptr<FactorApi> FactorProxy::create(const GlobalOption& option, const std::shared_ptr<DataCacheProxy>& cache,
                                               std::weak_ptr<FactorDataHost> host) {
    std::shared_ptr<FactorDataProvider> provider;
    if (option.cache.mode == CacheOption::kNone) {
        // Each provider is initialised through its concrete type, because the two init signatures
        // differ, and before a proxy exists, so a throwing init leaves nothing half built.
        auto service = std::make_shared<FactorDataZelProvider>(host);
        service->init(cache, option);
        provider = std::move(service);
    } else {
        auto local = std::make_shared<FactorDataTsbProvider>(host);
        local->init(cache);
        provider = std::move(local);
    }
    // `host` can be moved only here: both branches above have already given the provider its own
    // copy.
    return std::make_shared<FactorProxy>(std::move(provider), std::move(host));
}

FactorProxy::FactorProxy(std::shared_ptr<FactorDataProvider> provider, std::weak_ptr<FactorDataHost> host)
    : provider(std::move(provider)), host(std::move(host)) {}

// Turns the request into actual trade dates. A non-zero count takes that many dates up to
// end_date, and start_date then serves only the log line; a zero count uses the start and end
// range. Since the ends come from the calendar, a start on Saturday 20240106 gives first =
// 20240108 where that Monday is a trade date.
int FactorProxy::resolveWindow(const std::string& symbol, int start_date, int end_date, int count,
                               const char* function, Window& window) {
    // The lock keeps the host alive for both calendar calls; an expired host is reported as a
    // failed read.
    const auto locked = host.lock();
    if (!locked) return ENO_DATA_RD_EXCEPTION;
    const std::string market = locked->get_ref_data(symbol).trade_market;
    // The calendar is asked for dates before the day after end_date, so end_date itself can be
    // among them: count 3 and end 20240110 ask for the three trade dates before 20240111.
    window.dates = count != 0 ? locked->get_prev_trade_dates(TimeUtil::next_date(end_date), count, market)
                              : locked->get_trade_dates(start_date, end_date, market);
    if (window.dates.empty()) {
        PROXY_LOG(error, function) << "not found trade|market=" << market << "|" << start_date << "~" << end_date
                                   << " " << count << std::endl;
        return ENO_PARAM_UNVALID;
    }
    // Using the two ends as the read range relies on the calendar returning ascending dates.
    window.first = window.dates.front();
    window.last = window.dates.back();
    return 0;
}

// ---- get_one_field ----

int FactorProxy::oneField(const std::string& factor, const std::vector<std::string>& symbols, int start_date,
                          int end_date, int count, bool strict, TableField& frame) {
    // Lists appear only when a value arrives, so a symbol without any record has no entry to give
    // the frame builder.
    ValueMap bySymbol;
    auto receiver = valueCollector(bySymbol, false);
    FactorMeta meta;
    int rc = provider->get_factor_meta(factor, meta);
    if (rc != 0) return rc;
    // No symbols is a success with an untouched frame, so the caller gets an empty frame, not an
    // empty pointer. An unknown factor is still reported, as its metadata was read first.
    if (symbols.empty()) return 0;
    Window window;
    // The first symbol's market sets the calendar for the whole list.
    if ((rc = resolveWindow(symbols.front(), start_date, end_date, count, "get_value_factor", window)) != 0) return rc;
    if ((rc = provider->get_data(factor, symbols, window.first, window.last, receiver)) != 0) return rc;
    // What holds on the first date of the window may have been recorded before it: for 20240102
    // the record may be dated 20231031, which the range read does not cover. This second read,
    // anchored at the first date, gives the fill rule such earlier records.
    if (meta.storage != 1 && (rc = provider->get_data_by_num({factor}, symbols, window.first, 0, 3, receiver)) != 0)
        return rc;
    for (auto& [symbol, values] : bySymbol) alignOnDates(meta, window.dates, values, strict);
    return finishFrame(bySymbol, frame, "get_value_factor", factor + "|", window.first, window.last, count);
}

// The code survives only in the log line; the caller sees just an empty pointer.
std::shared_ptr<FactorDataFrame> FactorProxy::get_one_field(const std::string& factor,
                                                            const std::vector<std::string>& symbols, int start_date,
                                                            int end_date, int count, bool strict) {
    TableField frame;
    const int rc = oneField(factor, symbols, start_date, end_date, count, strict, frame);
    if (rc != 0) {
        PROXY_LOG(error, "get_one_field") << "not found data for " << factor << "|" << start_date << "~" << end_date
                                          << "|count=" << count << "|rc=" << rc << std::endl;
        return nullptr;
    }
    return handOver(frame);
}

// ---- get_field_one_symbol ----

int FactorProxy::oneSymbol(const std::vector<std::string>& factors, const std::string& symbol, int start_date,
                           int end_date, int count, bool strict, TableField& frame) {
    // The lists are keyed by factor here, since the single symbol is the same for each value.
    ValueMap byFactor;
    auto receiver = valueCollector(byFactor, true);
    Window window;
    int rc = resolveWindow(symbol, start_date, end_date, count, "get_value_factor", window);
    if (rc != 0) return rc;
    // An empty factor list is an error, whereas an empty symbol list in oneField succeeds.
    if (factors.empty()) return ENO_DATA_RD_EXCEPTION;
    // Non-daily factors are gathered so that they share one read by number, while the range reads
    // go factor by factor.
    std::vector<std::string> notDaily;
    for (const std::string& factor : factors) {
        FactorMeta meta;
        if ((rc = provider->get_factor_meta(factor, meta)) != 0) return rc;
        if (meta.storage != 1) notDaily.push_back(factor);
        // Any failing read ends the operation: a factor left to the fill rules would look read.
        if ((rc = provider->get_data(factor, {symbol}, window.first, window.last, receiver)) != 0) return rc;
    }
    if (!notDaily.empty() && (rc = provider->get_data_by_num(notDaily, {symbol}, window.first, 0, 3, receiver)) != 0)
        return rc;
    // Only requested factors are copied into this map, so anything else the provider delivered
    // stays out of the frame. A factor named twice still gives one entry.
    ValueMap aligned;
    for (const std::string& factor : factors) {
        FactorMeta meta;
        if ((rc = provider->get_factor_meta(factor, meta)) != 0) return rc;
        // The lookup creates an empty list for a factor that delivered nothing, so that factor is
        // also aligned and passed to the frame builder.
        auto& values = byFactor[factor];
        alignOnDates(meta, window.dates, values, strict);
        aligned[factor] = values;
    }
    return finishFrame(aligned, frame, "get_value_factor", "", window.first, window.last, count);
}

std::shared_ptr<FactorDataFrame> FactorProxy::get_field_one_symbol(const std::vector<std::string>& factors,
                                                                   const std::string& symbol, int start_date,
                                                                   int end_date, int count, bool strict) {
    TableField frame;
    const int rc = oneSymbol(factors, symbol, start_date, end_date, count, strict, frame);
    if (rc != 0) {
        PROXY_LOG(error, "get_field_one_symbol") << "not found data for factors" << "|" << start_date << "~"
                                                 << end_date << "|count=" << count << "|rc=" << rc << std::endl;
        return nullptr;
    }
    return handOver(frame);
}

// ---- get_field_one_day ----

namespace {

bool acceptedOnDay(int32_t storage, const ValueField& value, int32_t tradeDate, int32_t report) {
    // Report 0 means no period was asked for: the provider's choice is taken whatever the storage
    // or date.
    if (report == 0) return true;
    switch (storage) {
        case 1: return value.date == tradeDate;
        // For trade date 20240430 and report 20240331, a value dated 20240425 for that period
        // passes; one for 20231231, or one dated 20240506, does not. Storage 3 below checks the
        // date alone.
        case 2: return value.date <= tradeDate && value.report == report;
        case 3: return value.date <= tradeDate;
        default: return false;
    }
}

}  // namespace

// Prepares the whole table before reading, one row per symbol and one column per factor, and lets
// the callback overwrite single cells. The table is rectangular from the start, so it does not go
// through finishFrame.
int FactorProxy::oneDay(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                        int trade_date, int report, TableField& frame) {
    std::vector<FactorColumn> columns{FactorColumn{0, TableColumn::kString, "symbol"}};
    std::unordered_map<std::string, int32_t> storageOf;
    // All metadata is resolved before the read, so one unknown factor ends the operation without a
    // data request.
    for (const std::string& factor : factors) {
        FactorMeta meta;
        const int rc = provider->get_factor_meta(factor, meta);
        if (rc != 0) return rc;
        columns.push_back(FactorColumn{0, TableColumn::kDouble, factor});
        storageOf[factor] = meta.storage;
    }
    TableField built(columns, symbols.size());
    built.add_string_values("symbol", symbols);
    for (const std::string& factor : factors) {
        // NaN marks a cell for which no value arrived or none was accepted.
        built.add_double_values(factor, std::vector<double>(symbols.size(), std::numeric_limits<double>::quiet_NaN()));
    }
    // The callback below addresses rows by symbol, so the index is named before the read starts.
    built.set_index_name("symbol");
    FactorAnyValueReceiver receiver(
        [&](const std::string& factor, const std::string& symbol, const FactorValue& value) {
            // A factor the request did not name counts as storage 0.
            auto found = storageOf.find(factor);
            // Storage 0 is refused by acceptedOnDay when a report is given, but accepted when
            // report is 0.
            const int32_t storage = found == storageOf.end() ? 0 : found->second;
            if (acceptedOnDay(storage, value, trade_date, report)) built.set_value_at(factor, symbol, value.value);
        },
        nullptr, false);
    const int rc = provider->get_data_by_num(factors, symbols, trade_date, report, 1, receiver);
    // The caller's frame is replaced only on success; cells written before a failure go away with
    // `built`.
    if (rc == 0) frame = std::move(built);
    return rc;
}

// The trade date goes to the provider as given: without a calendar lookup, a non-trading day is
// not moved to a neighbouring date here.
std::shared_ptr<FactorDataFrame> FactorProxy::get_field_one_day(const std::vector<std::string>& factors,
                                                                const std::vector<std::string>& symbols,
                                                                int trade_date, int report) {
    TableField frame;
    const int rc = oneDay(factors, symbols, trade_date, report, frame);
    if (rc != 0) {
        PROXY_LOG(error, "get_field_one_day") << "not found data for factors" << "|" << trade_date << "_" << report
                                              << "|rc=" << rc << std::endl;
        return nullptr;
    }
    return handOver(frame);
}

// ---- get_table_data ----

int FactorProxy::tableFactor(const std::string& factor, const std::vector<std::string>& symbols, int start_date,
                             int end_date, int count, TableField& frame) {
    // Returns before the metadata lookup, so with no symbols even an unknown factor gives an empty
    // frame.
    if (symbols.empty()) return 0;
    Window window;
    int rc = resolveWindow(symbols.front(), start_date, end_date, count, "get_table_factor", window);
    if (rc != 0) return rc;
    FactorMeta meta;
    if ((rc = provider->get_factor_meta(factor, meta)) != 0) {
        PROXY_LOG(error, "get_table_factor") << "not found factor=" << factor << std::endl;
        return rc;
    }
    CellMap bySymbol;
    FactorAnyValueReceiver receiver(
        nullptr,
        [&bySymbol](const std::string&, const std::string& symbol, const TableCell& cell) {
            // Skipping empty cells also means that a symbol with nothing else gets no entry.
            if (!cell.empty()) bySymbol[symbol].push_back(cell);
        },
        false);
    if ((rc = provider->get_data(factor, symbols, window.first, window.last, receiver)) != 0) return rc;
    if (meta.storage != 1 && (rc = provider->get_data_by_num({factor}, symbols, window.first, 0, 3, receiver)) != 0)
        return rc;
    // Without a strict argument, report tables take the published period of each date.
    for (auto& [symbol, cells] : bySymbol) alignOnDates(meta, window.dates, cells, true);
    return finishFrame(bySymbol, frame, "get_table_factor", factor + "|", window.first, window.last, count);
}

std::shared_ptr<FactorDataFrame> FactorProxy::get_table_data(const std::string& factor,
                                                             const std::vector<std::string>& symbols, int start_date,
                                                             int end_date, int count,
                                                             const std::vector<std::string>& columns) {
    TableField frame;
    const int rc = tableFactor(factor, symbols, start_date, end_date, count, frame);
    if (rc != 0) {
        PROXY_LOG(error, "get_table_data") << "not found data for " << factor << "|" << start_date << "~" << end_date
                                           << "|count=" << count << "|" << rc << std::endl;
        return nullptr;
    }
    if (!columns.empty()) {
        // The selection applies to the finished frame. The three key columns stay even when not
        // named, and a requested name the frame lacks has no effect: asking for "ratio" from
        // symbol, trade_date, report, name and ratio removes only name.
        std::unordered_set<std::string> kept(columns.begin(), columns.end());
        kept.insert({"symbol", "trade_date", "report"});
        for (const std::string& name : frame.get_columns()) {
            if (kept.count(name) == 0) frame.remove_column(name);
        }
    }
    return handOver(frame);
}

// ---- get_raw_data ----

std::shared_ptr<FactorDataFrame> FactorProxy::get_raw_data(const std::string& factor, const std::string& symbol,
                                                           int start_date, int end_date) {
    // Rows are appended in delivery order, without sorting, filling or a symbol column, and the
    // dates are passed on unchanged.
    TableField frame;
    FactorAnyValueReceiver receiver(
        [&frame](const std::string& name, const std::string&, const FactorValue& value) {
            frame.add_int_value("trade_date", value.date);
            // Report 0 stands for no period, so a factor without periods gets no report column.
            if (value.report != 0) frame.add_int_value("report", value.report);
            frame.add_double_value(name, value.value);
        },
        [&frame](const std::string&, const std::string&, const TableCell& cell) {
            if (cell.empty()) return;
            // The date and report belong to the whole cell and are repeated for each row: three
            // rows dated 20240430 add that date three times. The row count comes from the first
            // column, which exists only because empty cells have already returned.
            const size_t rows = cell.columns.begin()->second.size();
            frame.add_int_values("trade_date", std::vector<int32_t>(rows, cell.date));
            if (cell.report != 0) frame.add_int_values("report", std::vector<int32_t>(rows, cell.report));
            for (const auto& [name, column] : cell.columns) frame.add_column(name, column);
        },
        false);
    // A failure drops any rows already collected; success without any delivery returns a frame
    // with no columns.
    if (provider->get_data(factor, {symbol}, start_date, end_date, receiver) != 0) return nullptr;
    return handOver(frame);
}

// ---- ToolFactorDataHost ----

ToolFactorDataHost::ToolFactorDataHost(std::shared_ptr<const RefDataTool> refData,
                                       std::shared_ptr<const MarketSessionTool> calendar, ToolGetter tool)
    : refData(std::move(refData)), calendar(std::move(calendar)), tool(std::move(tool)) {}

RefData ToolFactorDataHost::get_ref_data(const std::string& symbol) { return refData->get_ref_data(symbol); }

std::vector<int32_t> ToolFactorDataHost::get_trade_dates(int32_t start, int32_t end, const std::string& market) {
    // The period is fixed at one day, so the host deals in dates only.
    return calendar->get_trade_dates(start, end, market, TradePeriod{"D", 1});
}

std::vector<int32_t> ToolFactorDataHost::get_prev_trade_dates(int32_t date, int32_t count, const std::string& market) {
    return calendar->get_prev_trade_dates(date, count, market, TradePeriod{"D", 1});
}

// The getter is called on each lookup, so a replaced tool takes effect from the next one. A
// missing getter and a getter that returns nothing give the same code.
int ToolFactorDataHost::get_factor_meta(const std::string& name, FactorMeta& meta) {
    // Held while reading, so a reload that replaces the tool cannot free it under us.
    const std::shared_ptr<const FactorTool> current = tool ? tool() : nullptr;
    if (!current) return ENO_DATA_NOT_EXIST;
    return current->get_factor_meta(name, meta);
}

}  // namespace Tavrin
