#pragma once
// The one data API of the process: owns the reference data and the tools built from it, and at
// start-up builds the data side (local cache, bars, factors, download) by cache mode.
//
// Reloads replace the tools under the exclusive lock; queries copy the tool pointer they need
// under the shared lock and run on that copy, so a reload never frees a tool under a query.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/bar/bar_provider.h"
#include "data/refdata/basic_adapter.h"
#include "data/refdata/ex_factor_tool.h"
#include "data/cache/factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "data/startup/data_parts.h"
#include "data/startup/inner_api.h"

namespace Tavrin {

class BasicProxy : public DataApi,
                   public InnerDataApi,
                   public BasicInterface,
                   public FactorDataHost,
                   public std::enable_shared_from_this<BasicProxy> {
  public:
    using SetIndex = std::unordered_map<std::string,
                                        std::unordered_map<std::string, std::unordered_set<std::string>>>;
    using Clock = std::function<int64_t()>;  // epoch ms

    static constexpr int64_t kSetIndexIntervalMs = 3600000;

    BasicProxy();
    ~BasicProxy() override;

    // Builds the data side for `option`; false after the failure line. Releases first what an
    // earlier failed call opened (the store refuses a second open of its directory).
    bool init(const GlobalOption& option);

    // DataApi
    int login(const std::string& user, const std::string& passwd, const std::string& broker,
              const std::map<std::string, std::string>& extra) override;
    std::vector<int> get_prev_trade_dates(int trade_date, int count, const std::string& market,
                                          const std::string& period, int index) override;
    std::vector<int> get_next_trade_dates(int trade_date, int count, const std::string& market,
                                          const std::string& period, int index) override;
    int get_prev_trade_date(int trade_date, const std::string& market) override;
    int get_next_trade_date(int trade_date, const std::string& market) override;
    int get_nearest_trade_date(int trade_date, const std::string& symbol, bool is_before) override;
    std::vector<int> get_trade_dates(int start_date, int end_date, const std::string& market,
                                     const std::string& period, int index) override;
    int get_trade_dates_interval(int start_date, int end_date, const std::string& symbol) override;
    std::vector<std::string> get_nearest_report(int trade_date, const std::string& signal) override;
    bool is_trade_date(int trade_date, const std::string& market) override;
    bool is_trade_now(int64_t timestamp, const std::string& symbol) override;
    bool get_seconds_to_next_start_time(int64_t timestamp, const std::string& symbol) override;
    bool get_seconds_to_next_close_time(int64_t timestamp, const std::string& symbol) override;
    int64_t get_market_close_time(const std::vector<std::string>& markets) override;
    int64_t get_market_close_time(const std::string& market) override;
    int64_t get_market_open_time(const std::vector<std::string>& markets) override;
    int64_t get_market_open_time(const std::string& market) override;
    int get_trade_date_by_market(int64_t timestamp, const std::string& market) override;
    RefData get_ref_data(const std::string& symbol) override;
    std::vector<RefData> get_ref_data_by_market(const std::string& market) override;
    bool is_suspend(const std::string& symbol, int trade_date) override;
    bool is_ST(const std::string& symbol, int trade_date) override;
    bool is_listed(const std::string& symbol, int trade_date) override;
    std::vector<std::string> get_symbols_by_set(const std::string& symbols, int trade_date, bool all) override;
    std::string get_continuous_symbol(const std::string& symbol, int trade_date) override;
    std::vector<std::string> get_appointed_symbols(const std::string& appoint, int trade_date) override;
    std::unordered_map<std::string, std::string> get_symbols_on_set(const std::vector<std::string>& symbols,
                                                                    const std::string& symbol,
                                                                    int trade_date) override;
    int64_t get_open_time_offset(int date, const std::vector<std::string>& marketNames, int64_t second) override;

    // InnerDataApi
    std::map<int64_t, int32_t> get_bar_time_slots(int start_date, int end_date,
                                                  const std::vector<RefData>& ref_datas, int bar_span) override;
    BarTimeSlots get_bar_time_slots(int start_date, int end_date, const RefData& ref_data,
                                    int bar_span) override;
    void adjust_frame_by_ex_factor(int start_date, int end_date, const std::shared_ptr<FactorDataFrame>& frame,
                                   int mode) override;
    void adjust_bars_by_ex_factor(const FrameMap& frames, int mode) override;
    int load_basic_data(bool use_local) override;
    int download_data(const std::string& table, int start_date, int end_date,
                      const std::vector<std::string>& symbols) override;
    // The record of the last load; valid until the next load.
    const algo::DataBase& get_basic_data() override;
    std::vector<int32_t> get_match_dates(int start_date, int end_date, const std::string& market,
                                         const std::string& period, int index) override;

    // BasicInterface
    void rebuild_tools(const algo::DataBase& data) override;

    // FactorDataHost (get_ref_data above serves it too): the daily calendar.
    std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) override;
    std::vector<int32_t> get_prev_trade_dates(int32_t date, int32_t count, const std::string& market) override;

    // For the bar, factor and cache modules.
    int get_factor_meta(const std::string& name, FactorMeta& meta) override;
    int get_factors(std::vector<algo::Factor>& factors);
    int get_factor_table_infos(std::vector<tsb::TableInfo>& infos);
    int get_symbols_by_market(const std::string& market, std::vector<RefData>& ref_datas, int trade_date);
    // The market's symbols in reference-data order; with a date not 0 only those listed that day.
    std::vector<std::string> get_market_symbols(const std::string& market, int date);

    // A bar host over the tools of this moment (raises until reference data is loaded).
    ToolBarDataHost barTools() const { return ToolBarDataHost(refData(), session(), exFactor()); }

    // Closes the download object and the local cache and drops the data side's parts.
    void releaseParts();

    // Test seams.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // Handed to every adapter init makes (the loader's pauses between retries).
    void setSleeper(BasicZelProxyAdapter::Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    void setAdapter(std::shared_ptr<BasicZelProxyAdapter> adapter);
    int64_t setIndexTime() const;
    size_t setIndexSize() const;
    CachePtr localCache() const;

  private:
    struct Tools {
        std::shared_ptr<const MarketSessionTool> market_session;
        std::shared_ptr<const RefDataTool> ref_data;
        std::shared_ptr<const ExFactorTool> ex_factor;
        std::shared_ptr<const FactorTool> factor_tool;
    };

    std::shared_ptr<const MarketSessionTool> session() const;
    std::shared_ptr<const RefDataTool> refData() const;
    std::shared_ptr<const ExFactorTool> exFactor() const;
    std::shared_ptr<const FactorTool> factorTools() const;
    std::shared_ptr<BarDataHost> barHost();
    Tools buildTools(const algo::DataBase& data) const;
    static SetIndex buildSetIndex(const RefDataTool& refData);
    bool buildDataSide(const GlobalOption& option);
    bool buildCachedSide(const GlobalOption& option);
    int64_t now() const;

    mutable std::shared_mutex lock;
    SetIndex set_index;
    int64_t set_index_time = 0;
    std::shared_ptr<BasicZelProxyAdapter> adapter;
    Tools tools;
    algo::DataBase basic_data;
    CachePtr cache;
    Clock clock_;
    BasicZelProxyAdapter::Sleeper sleeper_;
};

}  // namespace Tavrin
