// A strategy library that writes the days of its callbacks to standard output, one line each:
// "before_market_open <date>", "handle_data <date>" for the first quote group of a day, and
// "terminate". It focuses its symbol pool whenever it is called before a day. With
// PROBE_LATE_ORDERS=<last trade date> it also buys at that day's 15:00 group, the replay's
// last, and from on_terminate: orders after the calendar's last close.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "probe_output.h"
#include "tavrin/strategy_api.h"
#include "tavrin/time_util.h"

namespace {

using probe::setting;
using probe::say;

void buy(const std::shared_ptr<Tavrin::StrategyApi>& api) {
    const std::vector<std::string> pool = api->get_symbol_pool();
    if (!pool.empty()) api->target_position(pool.front(), 100, 0, "long", "", "late order", "");
}

class CallbackDaysAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        say("before_market_open " + std::to_string(api->date_now()));
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Bar&) override {}
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t timeExch) override {
        const std::string date = Tavrin::TimeUtil::get_date_from_ms(timeExch);
        if (date != lastGroupDate_) say("handle_data " + date);
        lastGroupDate_ = date;
        if (!lateOrdersOn_.empty() && date == lateOrdersOn_ && !sentAtClose_ &&
            Tavrin::TimeUtil::ms_to_now_seconds(timeExch) >= 15 * 3600) {
            sentAtClose_ = true;
            buy(api);
        }
    }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::StrategyExitInfo&) override {
        say("terminate");
        if (!lateOrdersOn_.empty()) buy(api);
    }

  private:
    std::string lastGroupDate_;
    std::string lateOrdersOn_ = setting("PROBE_LATE_ORDERS");
    bool sentAtClose_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new CallbackDaysAnalyzer; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
