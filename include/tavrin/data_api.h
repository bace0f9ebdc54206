/*
 * Declares the contract between a program and the library for bars, factor tables, downloads and
 * trading calendars. A program obtains a DataApi from one of its static create functions and
 * reaches the specialised queries through the public pointers kbar, factor and downloader.
 * Listeners travel the other way: the program derives from KBarSpi or DownloadSpi and hands the
 * object to register_spi of the matching interface. Both the slot order of the virtual functions
 * and the layout of the data members are compiled into callers, so changing either breaks a caller
 * that is not rebuilt.
 */
#pragma once

// The data interfaces the library implements and the listener interfaces a caller implements.
// Virtual functions are declared in dispatch-table order, which separately compiled callers
// rely on: never reorder them.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/data_frame.h"
#include "tavrin/export.h"
#include "tavrin/value_types.h"

namespace Tavrin {

using FrameMap = std::map<std::string, std::shared_ptr<FactorDataFrame>>;

// The callbacks are not pure, so a listener overrides just those it needs. A virtual function
// added here also shifts the slots of KBarSpi, whose table continues this one.
class TAVRIN_API BasicSpi {
public:
    virtual void on_connected(const std::string& module);
    virtual void on_error(const std::string& module, int reason);
    virtual void on_disconnected(const std::string& module, int reason);
    virtual ~BasicSpi();
};

// With the Itanium C++ ABI of GCC and Clang the three inherited callbacks hold slots 0 to 2 and
// the destructor slots 3 and 4. The override below reuses those two, so on_bar_single lands in
// slot 5 and on_bar_group in slot 6.
class TAVRIN_API KBarSpi : public BasicSpi {
public:
    ~KBarSpi() override;
    virtual void on_bar_single(const Bar& bar, bool is_last) = 0;
    // The map is passed by reference, so a listener that needs the bars after the callback returns
    // must copy them. Iteration follows the key order, not the order of arrival.
    virtual void on_bar_group(const std::string& timespan, int64_t time_stop,
                              const std::map<std::string, Bar>& bars) = 0;
};

class TAVRIN_API DownloadSpi {
public:
    // Declared first, unlike in BasicSpi: under the Itanium ABI it takes slots 0 and 1, which puts
    // on_progress in slot 2. Moving it to the end would make compiled callers jump to the wrong
    // function.
    virtual ~DownloadSpi();
    virtual bool on_progress(const std::string& title, double progress, double speed) = 0;
};

class TAVRIN_API KBarApi {
public:
    // Even a query for one symbol returns a map. Look frames up with find: operator[] on an absent
    // key inserts a null pointer that then looks like a result.
    virtual FrameMap get_bar(int start_date, int end_date, const std::string& symbol,
                             const std::string& timespan, const BarOptions& options) = 0;
    virtual FrameMap get_bars(int start_date, int end_date, const std::vector<std::string>& symbols,
                              const std::string& timespan, const BarOptions& options) = 0;
    // The end time and the count are passed by reference, which is part of the signature. An
    // implementation must repeat the exact types to override, and passing them by value would
    // change what compiled callers send.
    virtual FrameMap get_bar_by_count(const int64_t& end_time_ms, const int& count,
                                      const std::string& symbol, const std::string& timespan,
                                      const BarOptions& options) = 0;
    virtual FrameMap get_bars_by_count(const int64_t& end_time_ms, const int& count,
                                       const std::vector<std::string>& symbols,
                                       const std::string& timespan, const BarOptions& options) = 0;
    // Taken by value so that an implementation can keep its own share of the listener. If it does,
    // a listener that holds a shared pointer back to this object forms a cycle that is not freed.
    virtual void register_spi(const RegistBarParam& param, std::shared_ptr<KBarSpi> spi) = 0;
    virtual ~KBarApi();
};

class TAVRIN_API FactorApi {
public:
    // Check get_column_type before reading the frame: 2 goes with get_double_column, 3 and 6 with
    // get_int_column, 4 with get_string_column. DataTableField does not check the kind, so the
    // wrong getter can hand back an empty vector instead of failing.
    virtual std::shared_ptr<FactorDataFrame> get_one_field(const std::string& factor,
                                                           const std::vector<std::string>& symbols,
                                                           int start_date, int end_date, int count,
                                                           bool strict) = 0;
    // Here report is an integer, while StrategyApi::get_field_one_day takes it as text, so code
    // that forwards one to the other has to convert it.
    virtual std::shared_ptr<FactorDataFrame> get_field_one_day(
        const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
        int trade_date, int report) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_field_one_symbol(
        const std::vector<std::string>& factors, const std::string& symbol, int start_date,
        int end_date, int count, bool strict) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_table_data(const std::string& factor,
                                                            const std::vector<std::string>& symbols,
                                                            int start_date, int end_date, int count,
                                                            const std::vector<std::string>& columns) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_raw_data(const std::string& factor,
                                                          const std::string& symbol,
                                                          int start_date, int end_date) = 0;
    // The one function of the class that is not pure, and defined out of line, so the dispatch
    // table and type information are emitted beside its definition.
    virtual ~FactorApi();
};

class TAVRIN_API DownloadApi {
public:
    virtual ~DownloadApi();
    // Result codes: 0 on success.
    virtual int sync_data(const std::string& table, int start_date, int end_date,
                          const std::vector<std::string>& symbols, bool force) = 0;
    virtual int clear_data(const std::string& table) = 0;
    virtual void register_spi(std::shared_ptr<DownloadSpi> spi) = 0;
    // The set yields the dates in ascending order without duplicates, so the earliest is at
    // begin() and the latest at rbegin(); check for empty first.
    virtual std::set<int> get_cache_dates(const std::string& table) = 0;
    // Distinct from the free function Tavrin::release(), which also stops the strategy and shuts
    // the framework down.
    virtual void release() = 0;
};

// Declared for callers that bring their own level-2 source; the library implements none.
class TAVRIN_API Level2Api {
public:
    virtual std::vector<Quote> get_quotes(int trade_date, const std::string& symbol,
                                          const std::string& cond,
                                          const std::vector<std::string>& fields) = 0;
    virtual std::vector<TradeOrder> get_orders(int trade_date, const std::string& symbol,
                                               const std::string& cond,
                                               const std::vector<std::string>& fields) = 0;
    virtual std::vector<TradeTrans> get_trans(int trade_date, const std::string& symbol,
                                              const std::string& cond,
                                              const std::vector<std::string>& fields) = 0;
    virtual ~Level2Api();
};

class TAVRIN_API DataApi {
public:
    // Must be declared because the copy constructor below suppresses the implicit one, and derived
    // classes need it.
    DataApi();
    // Declaring the copy operations suppresses the implicit moves, so moving from a DataApi copies
    // it.
    DataApi(const DataApi& other);
    DataApi& operator=(const DataApi& other);

    virtual int login(const std::string& user, const std::string& passwd, const std::string& broker,
                      const std::map<std::string, std::string>& extra) = 0;
    virtual std::vector<int> get_prev_trade_dates(int trade_date, int count, const std::string& market,
                                                  const std::string& period, int index) = 0;
    virtual std::vector<int> get_next_trade_dates(int trade_date, int count, const std::string& market,
                                                  const std::string& period, int index) = 0;
    virtual int get_prev_trade_date(int trade_date, const std::string& market) = 0;
    virtual int get_next_trade_date(int trade_date, const std::string& market) = 0;
    // Takes a symbol where its neighbours take a market. Both are plain strings, so the compiler
    // does not catch a mix-up.
    virtual int get_nearest_trade_date(int trade_date, const std::string& symbol, bool is_before) = 0;
    virtual std::vector<int> get_trade_dates(int start_date, int end_date, const std::string& market,
                                             const std::string& period, int index) = 0;
    virtual int get_trade_dates_interval(int start_date, int end_date, const std::string& symbol) = 0;
    virtual std::vector<std::string> get_nearest_report(int trade_date, const std::string& signal) = 0;
    virtual bool is_trade_date(int trade_date, const std::string& market) = 0;
    virtual bool is_trade_now(int64_t timestamp, const std::string& symbol) = 0;
    virtual bool get_seconds_to_next_start_time(int64_t timestamp, const std::string& symbol) = 0;
    virtual bool get_seconds_to_next_close_time(int64_t timestamp, const std::string& symbol) = 0;
    virtual int64_t get_market_close_time(const std::vector<std::string>& markets) = 0;
    virtual int64_t get_market_close_time(const std::string& market) = 0;
    virtual int64_t get_market_open_time(const std::vector<std::string>& markets) = 0;
    virtual int64_t get_market_open_time(const std::string& market) = 0;
    virtual int get_trade_date_by_market(int64_t timestamp, const std::string& market) = 0;
    virtual RefData get_ref_data(const std::string& symbol) = 0;
    virtual std::vector<RefData> get_ref_data_by_market(const std::string& market) = 0;
    virtual bool is_suspend(const std::string& symbol, int trade_date) = 0;
    virtual bool is_ST(const std::string& symbol, int trade_date) = 0;
    virtual bool is_listed(const std::string& symbol, int trade_date) = 0;
    virtual std::vector<std::string> get_symbols_by_set(const std::string& symbols, int trade_date,
                                                        bool all) = 0;
    virtual std::string get_continuous_symbol(const std::string& symbol, int trade_date) = 0;
    virtual std::vector<std::string> get_appointed_symbols(const std::string& appoint,
                                                           int trade_date) = 0;
    // The result is unordered, so the order of the symbols passed in is lost; walk that list and
    // look each one up if order matters.
    virtual std::unordered_map<std::string, std::string> get_symbols_on_set(
        const std::vector<std::string>& symbols, const std::string& symbol, int trade_date) = 0;
    virtual int64_t get_open_time_offset(int date, const std::vector<std::string>& marketNames,
                                         int64_t second) = 0;
    virtual ~DataApi();

    // Start-up entries of the data client; they live with the start-up code.
    static std::shared_ptr<DataApi> create(const std::string& json);
    static std::shared_ptr<DataApi> create_api();
    // Takes a path, whereas create_api_by_json takes the configuration text itself; swapping them
    // still compiles.
    static std::shared_ptr<DataApi> create_api_by_file(const std::string& config_path);
    static std::shared_ptr<DataApi> create_api_by_json(const std::string& json_str);
    static std::string get_version();

    // Null until the caller assigns its own Level2Api, so test it before use. Callers read these
    // four pointers at fixed offsets: keep their order and insert nothing before them.
    std::shared_ptr<Level2Api> level2;  // nothing in the library fills it
    std::shared_ptr<KBarApi> kbar;
    std::shared_ptr<FactorApi> factor;
    // This is the object to pass to DownloadServerApi::create, and it has to stay alive while that
    // server runs.
    std::shared_ptr<DownloadApi> downloader;
};

// Stops the strategy, closes the download object and shuts the framework down; once a process.
TAVRIN_API void release();

}  // namespace Tavrin
