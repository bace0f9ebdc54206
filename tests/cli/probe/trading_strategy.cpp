// A strategy library that trades a little every day and counts what came of it: each morning it
// puts its symbol pool in focus (not with PROBE_NO_FOCUS set), on each trade day's first bar of
// each focus symbol it buys 100 shares (target: what it holds plus 100), and at the end it writes
// one line on standard output,
//   probe days=<trade days seen> bars=<bars> orders=<sent> fills=<fills> rejected=<rejections>
//         ur_asset=<profit> quoted=<the dates of its quote groups, comma-separated>
// so a whole-program test reads what a configuration did to the run without parsing results.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/strategy_api.h"

namespace {

constexpr int32_t kRejected = 9;  // order status: rejected
constexpr double kLot = 100;

class TradingAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        days_.insert(api->date_now());
        boughtToday_.clear();
        if (std::getenv("PROBE_NO_FOCUS") != nullptr) return;
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        ++bars_;
        if (!boughtToday_.insert(bar.symbol).second) return;
        const double held = api->get_symbol_position(bar.symbol, "long").pos_qty;
        ++orders_;
        api->target_position(bar.symbol, held + kLot, 0, "long", "", "probe", "");
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t) override { quoted_.insert(api->date_now()); }
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        // One update per change of an order: a fill shows as a larger cumulative quantity.
        double& filled = filled_[update.id];
        if (update.cum_qty > filled) ++fills_;
        filled = std::max(filled, update.cum_qty);
        if (update.order_status == kRejected && rejectedIds_.insert(update.id).second) ++rejected_;
    }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo& exit) override {
        std::string quoted;
        for (const int32_t date : quoted_) quoted += (quoted.empty() ? "" : ",") + std::to_string(date);
        std::printf("probe days=%zu bars=%ld orders=%d fills=%d rejected=%d ur_asset=%.6f quoted=%s\n", days_.size(),
                    bars_, orders_, fills_, rejected_, exit.result.ur_asset, quoted.c_str());
        std::fflush(stdout);
    }

  private:
    std::set<int32_t> days_;
    std::set<int32_t> quoted_;
    std::set<std::string> boughtToday_;
    std::map<std::string, double> filled_;
    std::set<std::string> rejectedIds_;
    long bars_ = 0;
    int orders_ = 0;
    int fills_ = 0;
    int rejected_ = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new TradingAnalyzer; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
