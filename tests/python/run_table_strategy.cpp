// The console program's half of the failed-run table (test_failed_runs.py): a strategy library
// that behaves as run_table_strategy.py does, line for line, scripted through the environment.
//
//   PROBE_FOCUS       symbols to focus, comma-separated (default: the symbol pool, once there is one)
//   PROBE_EXIT_IN     the callback that calls exit(): "on_initialize", "on_before_market_open",
//                     "on_bar" (the first bar only) or "on_terminate"
//   PROBE_LATE_ORDER  set: on_terminate buys 100 of the first focus symbol
//   PROBE_BAD_TARGETS set: the first bar sets targets of -100 and NaN shares of the first focus symbol
//
// Lines on standard output:
//   day <date>                     each on_before_market_open
//   exit returned in <callback>    once exit() has returned
//   late order id=<id>             what the late order call returned
//   bad target id=<id>             what each bad target call returned
//   terminate code=<code>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <cmath>
#include <string>
#include <vector>

#include "../cli/probe/probe_output.h"
#include "tavrin/strategy_api.h"

namespace {

using probe::setting;
using probe::say;

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

class RunTableAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override {
        focus(api);
        if (exitIn_ == "on_initialize") exitFrom(api, "on_initialize");
    }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam& param) override {
        say("day " + std::to_string(param.trade_date));
        focus(api);
        if (exitIn_ == "on_before_market_open") exitFrom(api, "on_before_market_open");
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar&) override {
        if (badTargets_ && !targetsSent_ && !focused_.empty()) {
            targetsSent_ = true;
            for (const double qty : {-100.0, std::nan("")}) {
                say("bad target id=" + api->target_position(focused_.front(), qty, 0, "long", "", "bad target", ""));
            }
        }
        if (exitIn_ != "on_bar" || exited_) return;
        exited_ = true;
        exitFrom(api, "on_bar");
    }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::StrategyExitInfo& exit) override {
        if (lateOrder_ && !focused_.empty()) {
            say("late order id=" + api->target_position(focused_.front(), 100, 0, "long", "", "late order", ""));
        }
        say("terminate code=" + std::to_string(exit.code));
        if (exitIn_ == "on_terminate") exitFrom(api, "on_terminate");
    }

  private:
    void focus(const std::shared_ptr<Tavrin::StrategyApi>& api) {
        const std::string listed = setting("PROBE_FOCUS");
        focused_ = listed.empty() ? api->get_symbol_pool() : splitList(listed);
        if (focused_.empty()) return;  // on_initialize comes before the pool
        api->set_focus_symbols(std::set<std::string>(focused_.begin(), focused_.end()));
    }
    static void exitFrom(const std::shared_ptr<Tavrin::StrategyApi>& api, const std::string& callback) {
        api->exit();
        say("exit returned in " + callback);
    }

    const std::string exitIn_ = setting("PROBE_EXIT_IN");
    const bool lateOrder_ = !setting("PROBE_LATE_ORDER").empty();
    const bool badTargets_ = !setting("PROBE_BAD_TARGETS").empty();
    bool targetsSent_ = false;
    std::vector<std::string> focused_;
    bool exited_ = false;
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new RunTableAnalyzer(); }
__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }
__attribute__((visibility("default"))) const char* version() { return "3.1"; }
}
