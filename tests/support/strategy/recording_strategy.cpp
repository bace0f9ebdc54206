// A small strategy library for the end-to-end runs: every callback writes one line "e2e <what>"
// to standard output, flushed, so that the test reads the run as the platform drove it. Before
// each open it focuses its whole symbol pool; at its first group it asks for a target position.

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/strategy_api.h"

namespace {

void say(const std::string& text) {
    std::fputs(("e2e " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class RecordingStrategy : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override {
        say(std::string("init ") + (api->is_back_test() ? "backtest" : "live"));
    }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam& param) override {
        say("open " + std::to_string(param.trade_date));
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Bar& bar) override {
        say("bar " + bar.symbol + " " + std::to_string(bar.time_stop));
    }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote& quote) override {
        say("depth " + quote.symbol + " " + std::to_string(quote.exchange_time));
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t time) override {
        say("group " + std::to_string(time));
        if (ordered_) return;
        ordered_ = true;
        for (const std::string& symbol : api->get_symbol_pool()) api->target_position(symbol, 100, 10, "long", "", "", "");
    }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        say("order " + update.symbol);
    }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo& info) override {
        say("terminate " + std::to_string(info.code));
    }

  private:
    bool ordered_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new RecordingStrategy; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
