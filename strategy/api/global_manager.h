#pragma once
// The StrategyApi a strategy is given. It keeps no state: every operation forwards to the
// process's module registry: the strategy proxy, its data manager, the data and factor APIs,
// the configuration. Any number of these objects drive the same strategy.
//
//   std::shared_ptr<StrategyApi> api = StrategyApi::create_strategy_api();
//   api->reg_analyzer(&analyzer);  api->init(argc, argv);  api->wait_for_shutdown(-1);
//
// While the registry holds no strategy proxy (before init, or after a data-only start) the
// strategy operations raise StrategyException ENO_STRATEGY_NOT_EXISTS (300) "strategy not
// initialized!", except reg_analyzer, which keeps the analyzer for the proxy init makes (a null
// one is refused). The operations take no lock of their own; they are meant for the loop thread
// (the analyzer's callbacks), except exit and reg_analyzer, which any thread may call.

#include <memory>
#include <string>

#include "strategy/api/strategy_proxy_cplus.h"
#include "tavrin/strategy_api.h"

namespace Tavrin {

class GlobalManager : public StrategyApi, public std::enable_shared_from_this<GlobalManager> {
  public:
    void reg_analyzer(StrategyAnalyzer* analyzer) override;
    int wait_for_shutdown(int block_time) override;
    void exit() override;
    double get_value_as_double(const std::string& dynamic_param) override;
    std::string get_value_as_string(const std::string& dynamic_param) override;
    int64_t get_value_as_long(const std::string& dynamic_param) override;
    std::string get_value_type(const std::string& dynamic_param) override;
    void send_custom_message(const std::string& msg) override;
    std::shared_ptr<DataApi> data_api() override;
    void set_focus_symbols(const std::set<std::string>& symbols) override;
    int64_t time_now() override;
    int date_now() override;
    std::vector<int> get_trade_dates(int start_date, int end_date, const std::string& market) override;
    std::vector<int> get_prev_trade_dates(int trade_date, int count, const std::string& market) override;
    std::vector<int> get_next_trade_dates(int trade_date, int count, const std::string& market) override;
    int get_trade_day_interval(int start_date, int end_date, const std::string& symbol) override;
    int get_last_trade_date(int trade_date, const std::string& symbol) override;
    int get_next_trade_date(int trade_date, const std::string& symbol) override;
    int64_t get_seconds_to_next_close_time(const std::string& symbol) override;
    int64_t get_seconds_to_next_start_time(const std::string& symbol) override;
    bool is_trade_date(int trade_date, const std::string& market) override;
    bool is_trading_now(const std::string& symbol) override;
    RefData get_ref_data(const std::string& symbol) override;
    bool is_suspend(const std::string& symbol, int trade_date) override;
    bool is_ST(const std::string& symbol, int trade_date) override;
    bool is_listed(const std::string& symbol, int trade_date) override;
    std::string get_continuous_symbol(const std::string& maincfs, int trade_date) override;
    std::vector<std::string> get_constituent_symbols(const std::string& symbol, int trade_date) override;
    std::vector<std::string> get_appointed_symbols(const std::string& appoint_type, int trade_date) override;
    Bar get_bar_current(const std::string& symbol) override;
    FrameMap get_bars_history(const std::vector<std::string>& symbols, const std::string& timespan, int count,
                              const BarOptions& options) override;
    std::shared_ptr<FactorDataFrame> get_bars_history(const std::string& symbol, const std::string& timespan,
                                                      int count, const BarOptions& options) override;
    std::string target_position(const std::string& symbol, double qty, double price, const std::string& side,
                                const std::string& tif, const std::string& remark,
                                const std::string& price_list) override;
    std::string target_percent(const std::string& symbol, double percent, double price, const std::string& side,
                               const std::string& tif, const std::string& remark) override;
    void cancel_order(const std::string& symbol, const std::string& side, const std::string& remark) override;
    std::vector<std::string> get_position_symbols() override;
    std::vector<std::string> get_focus_and_position_symbols() override;
    const Account& get_account(const std::string& symbol, const std::string& market) override;
    const SymbolPosition& get_symbol_position(const std::string& symbol, const std::string& side) override;
    std::vector<SymbolPosition> get_symbol_positions() override;
    const OverallPosition& get_overall_position(const std::string& symbol) override;
    const StrategyPnL& get_strategy_pnl() override;
    std::vector<std::string> get_symbol_pool() override;
    bool is_focus_symbol(const std::string& symbol) override;
    bool is_back_test() override;
    bool is_real_env() override;
    std::shared_ptr<FactorDataFrame> get_field_one_day(const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& symbols, int trade_date,
                                                       const std::string& report) override;
    std::shared_ptr<FactorDataFrame> get_field_one_symbol(const std::vector<std::string>& fields,
                                                          const std::string& symbol, int start_date, int end_date,
                                                          int count, bool strict) override;
    std::shared_ptr<FactorDataFrame> get_one_field(const std::string& field, const std::vector<std::string>& symbols,
                                                   int start_date, int end_date, int count, bool strict) override;
    std::shared_ptr<FactorDataFrame> get_table_data(const std::string& field, const std::vector<std::string>& symbols,
                                                    int start_date, int end_date, int count,
                                                    const std::vector<std::string>& columns) override;
    ~GlobalManager() override = default;

    // The report code of a report text: the first of "Q1".."Q4" found is replaced everywhere
    // ("Q1" by "131", "Q2" "630", "Q3" "930", "Q4" "1231") and the text read as a number
    // ("0x" hexadecimal); 0 without a quarter key, for an empty text or one out of range.
    static int reportCode(const std::string& report);
    // The type name of a parameter value: "int64", "double", "string" or "".
    static std::string valueTypeName(const Json::Value& value);

  private:
    // The running proxy, or StrategyException ENO_STRATEGY_NOT_EXISTS (300).
    static std::shared_ptr<StrategyProxyCPlus> proxy();
    static DataManager& data(const std::shared_ptr<StrategyProxyCPlus>& proxy);
    static DataApi& calendar(const std::shared_ptr<StrategyProxyCPlus>& proxy);
    static FactorApi& factors(const std::shared_ptr<StrategyProxyCPlus>& proxy);
    int today(int date) { return date == 0 ? date_now() : date; }
};

// The registry's own StrategyApi object, the one every analyzer callback receives; made on
// first use.
std::shared_ptr<StrategyApi> registryStrategyApi();

}  // namespace Tavrin
