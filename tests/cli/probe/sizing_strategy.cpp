// A strategy library that sizes an order from its account and writes what its orders carry:
//   PROBE_PERCENT=<p>  at its first bar, a target_percent of p of 600100.CS at the bar's close
//                      (a market order);
//   PROBE_INITIAL=1    on_initialize targets 100 shares of 600100.CS and the first
//                      on_before_market_open 100 of 600101.CS; the next day's first bar closes
//                      both.
// It focuses both symbols every day. Lines on standard output, one per fact:
//   percent id=<instruction id> account=<cash + ur_last_pnl - total_commission> close=<close>
//   initial id=<id> | before_open id=<id>
//   order <external order id> qty=<qty> filled=<cum_qty> at=<avg_px> commission=<commission>
//         status=<order_status> trade_date=<trade_date> created=<created ms>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "probe_output.h"
#include "tavrin/strategy_api.h"

namespace {

using probe::setting;
using probe::say;

const std::set<std::string> kSymbols = {"600100.CS", "600101.CS"};

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

class SizingAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override {
        api->set_focus_symbols(kSymbols);
        if (initial_)
            say("initial id=" +
                api->target_position("600100.CS", 100, 0, "long", "", "initial", ""));
    }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api,
                               const Tavrin::MarketParam&) override {
        api->set_focus_symbols(kSymbols);
        ++days_;
        if (initial_ && days_ == 1)
            say("before_open id=" +
                api->target_position("600101.CS", 100, 0, "long", "", "before open", ""));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        // The first bar of 600100.CS each day: its close is the price a market target is sized at.
        if (bar.symbol != "600100.CS" || barDay_ == days_) return;
        barDay_ = days_;
        if (!percent_.empty() && days_ == 1) {
            const Tavrin::Account& account = api->get_account(bar.symbol, "");
            const double value = account.cash + account.ur_last_pnl - account.total_commission;
            const std::string id =
                api->target_percent(bar.symbol, std::stod(percent_), 0, "long", "", "percent");
            say("percent id=" + id + " account=" + number(value) + " close=" + number(bar.close));
        }
        if (initial_ && days_ == 2) {
            for (const std::string& symbol : kSymbols)
                api->target_position(symbol, 0, 0, "long", "", "close", "");
        }
    }
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>,
                         const Tavrin::OrderUpdate& update) override {
        say("order " + update.external_order_id + " qty=" + number(update.qty) +
            " filled=" + number(update.cum_qty) + " at=" + number(update.avg_px) + " commission=" +
            number(update.commission) + " status=" + std::to_string(update.order_status) +
            " trade_date=" + std::to_string(update.trade_date) +
            " created=" + std::to_string(update.created));
    }

  private:
    const std::string percent_ = setting("PROBE_PERCENT");
    const bool initial_ = setting("PROBE_INITIAL") == "1";
    int days_ = 0;
    int barDay_ = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    return new SizingAnalyzer;
}

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) {
    delete analyzer;
}

__attribute__((visibility("default"))) const char* version() {
    return "3.0.295_a3a86f8";
}
}
