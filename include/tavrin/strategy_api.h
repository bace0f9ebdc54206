#pragma once

// The strategy interface the library implements and the callback interface a user's strategy
// derives from. Virtual functions are declared in dispatch-table order, which separately compiled
// strategy libraries rely on: never reorder them.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/data_api.h"
#include "tavrin/data_frame.h"
#include "tavrin/export.h"
#include "tavrin/value_types.h"

namespace Tavrin {

class StrategyAnalyzer;

class TAVRIN_API StrategyApi {
public:
    // Starts the strategy from a JSON configuration text; 0 on success, failures throw.
    virtual int init(const std::string& config_json);
    // Reads the configuration file named by --config / -c and starts from its text.
    virtual int init(int argc, char* argv[]);
    // Keeps the pointer only; the caller owns the analyzer until the strategy has ended.
    virtual void reg_analyzer(StrategyAnalyzer* analyzer) = 0;
    // -1 runs the event loop until the strategy stops; otherwise one step waiting that many ms.
    virtual int wait_for_shutdown(int block_time) = 0;
    virtual void exit() = 0;
    virtual double get_value_as_double(const std::string& dynamic_param) = 0;
    virtual std::string get_value_as_string(const std::string& dynamic_param) = 0;
    virtual int64_t get_value_as_long(const std::string& dynamic_param) = 0;
    virtual std::string get_value_type(const std::string& dynamic_param) = 0;
    virtual void send_custom_message(const std::string& msg) = 0;
    virtual std::shared_ptr<DataApi> data_api() = 0;
    virtual void set_focus_symbols(const std::set<std::string>& symbols) = 0;
    virtual int64_t time_now() = 0;
    virtual int date_now() = 0;
    virtual std::vector<int> get_trade_dates(int start_date, int end_date, const std::string& market) = 0;
    virtual std::vector<int> get_prev_trade_dates(int trade_date, int count, const std::string& market) = 0;
    virtual std::vector<int> get_next_trade_dates(int trade_date, int count, const std::string& market) = 0;
    virtual int get_trade_day_interval(int start_date, int end_date, const std::string& symbol) = 0;
    virtual int get_last_trade_date(int trade_date, const std::string& symbol) = 0;
    virtual int get_next_trade_date(int trade_date, const std::string& symbol) = 0;
    virtual int64_t get_seconds_to_next_close_time(const std::string& symbol) = 0;
    virtual int64_t get_seconds_to_next_start_time(const std::string& symbol) = 0;
    virtual bool is_trade_date(int trade_date, const std::string& market) = 0;
    virtual bool is_trading_now(const std::string& symbol) = 0;
    virtual RefData get_ref_data(const std::string& symbol) = 0;
    // A trade date of 0 stands for today.
    virtual bool is_suspend(const std::string& symbol, int trade_date) = 0;
    virtual bool is_ST(const std::string& symbol, int trade_date) = 0;
    virtual bool is_listed(const std::string& symbol, int trade_date) = 0;
    virtual std::string get_continuous_symbol(const std::string& maincfs, int trade_date) = 0;
    virtual std::vector<std::string> get_constituent_symbols(const std::string& symbol, int trade_date) = 0;
    virtual std::vector<std::string> get_appointed_symbols(const std::string& appoint_type,
                                                           int trade_date) = 0;
    virtual Bar get_bar_current(const std::string& symbol) = 0;
    virtual FrameMap get_bars_history(const std::vector<std::string>& symbols,
                                      const std::string& timespan, int count,
                                      const BarOptions& options) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_bars_history(const std::string& symbol,
                                                              const std::string& timespan, int count,
                                                              const BarOptions& options) = 0;
    virtual std::string target_position(const std::string& symbol, double qty, double price,
                                        const std::string& side, const std::string& tif,
                                        const std::string& remark, const std::string& price_list) = 0;
    virtual std::string target_percent(const std::string& symbol, double percent, double price,
                                       const std::string& side, const std::string& tif,
                                       const std::string& remark) = 0;
    virtual void cancel_order(const std::string& symbol, const std::string& side,
                              const std::string& remark) = 0;
    virtual std::vector<std::string> get_position_symbols() = 0;
    virtual std::vector<std::string> get_focus_and_position_symbols() = 0;
    virtual const Account& get_account(const std::string& symbol, const std::string& market) = 0;
    virtual const SymbolPosition& get_symbol_position(const std::string& symbol,
                                                      const std::string& side) = 0;
    virtual std::vector<SymbolPosition> get_symbol_positions() = 0;
    virtual const OverallPosition& get_overall_position(const std::string& symbol) = 0;
    virtual const StrategyPnL& get_strategy_pnl() = 0;
    virtual std::vector<std::string> get_symbol_pool() = 0;
    virtual bool is_focus_symbol(const std::string& symbol) = 0;
    virtual bool is_back_test() = 0;
    virtual bool is_real_env() = 0;
    virtual std::shared_ptr<FactorDataFrame> get_field_one_day(const std::vector<std::string>& fields,
                                                               const std::vector<std::string>& symbols,
                                                               int trade_date,
                                                               const std::string& report) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_field_one_symbol(
        const std::vector<std::string>& fields, const std::string& symbol, int start_date,
        int end_date, int count, bool strict) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_one_field(const std::string& field,
                                                           const std::vector<std::string>& symbols,
                                                           int start_date, int end_date, int count,
                                                           bool strict) = 0;
    virtual std::shared_ptr<FactorDataFrame> get_table_data(const std::string& field,
                                                            const std::vector<std::string>& symbols,
                                                            int start_date, int end_date, int count,
                                                            const std::vector<std::string>& columns) = 0;
    // After the operations, so that their table slots stay where strategy libraries expect them;
    // lets an implementation held through this interface be destroyed correctly. Inline: the
    // dispatch table is emitted with init, on the strategy side.
    virtual ~StrategyApi() = default;

    static std::shared_ptr<StrategyApi> create_strategy_api();
    static std::string error_code_to_string(int error_code);
    static void set_log_level(const std::string& level);
    static std::string get_version();
};

// The user's strategy callbacks. Every default writes a fixed line to standard output, except
// on_order_update and on_first_depth, which do nothing.
class TAVRIN_API StrategyAnalyzer {
public:
    virtual ~StrategyAnalyzer();
    virtual void on_initialize(std::shared_ptr<StrategyApi> sApi);
    virtual void on_before_market_open(std::shared_ptr<StrategyApi> sApi, const MarketParam& marketParam);
    virtual void on_bar(std::shared_ptr<StrategyApi> sApi, const Bar& bar);
    virtual void on_depth(std::shared_ptr<StrategyApi> sApi, const Quote& quote);
    virtual void on_handle_data(std::shared_ptr<StrategyApi> sApi, int64_t timeExch);
    virtual void on_timer(std::shared_ptr<StrategyApi> sApi);
    virtual void on_terminate(std::shared_ptr<StrategyApi> sApi, const StrategyExitInfo& exitInfo);
    virtual void on_order_update(std::shared_ptr<StrategyApi> sApi, const OrderUpdate& orderUpdate);
    virtual void on_first_depth(std::shared_ptr<StrategyApi> sApi, const Quote& quote);
};

}  // namespace Tavrin
