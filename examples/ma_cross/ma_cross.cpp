// The moving-average cross strategy as a strategy library for tavrin_cli.
//
//   tavrin_cli --user=NAME --token=unused --strategy=./libma_cross.so --config=backtest.json
//
// Per symbol it keeps the last 20 closes of the bars it receives (the configuration asks for
// bars with mode "both"). When the 5-bar average crosses above the 20-bar average it targets
// 1,000 shares, when it crosses below it targets none if it holds shares it may sell: long only.
// At the end it prints the run's summary in the same words as the Python script beside it, so the
// two runs compare.

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "tavrin/strategy_api.h"

namespace {

constexpr size_t kFast = 5;
constexpr size_t kSlow = 20;
constexpr double kTargetShares = 1000;

// The closes of one symbol and the side the fast average was on at the last bar.
struct SymbolState {
    std::deque<double> closes;
    int side = 0;  // +1 fast above slow, -1 below, 0 not yet known
};

double meanOfLast(const std::deque<double>& closes, size_t count) {
    return std::accumulate(closes.end() - static_cast<std::ptrdiff_t>(count), closes.end(), 0.0) /
           static_cast<double>(count);
}

class MaCross : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override {}
    // The day's replay covers only the focus symbols: focus the configured symbols every day.
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi>, int64_t) override {}
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}

    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        SymbolState& state = symbols_[bar.symbol];
        state.closes.push_back(bar.close);
        if (state.closes.size() > kSlow) state.closes.pop_front();
        if (state.closes.size() < kSlow) return;
        const int side = meanOfLast(state.closes, kFast) > meanOfLast(state.closes, kSlow) ? 1 : -1;
        const bool crossed = state.side != 0 && side != state.side;
        state.side = side;
        if (!crossed) return;
        // Selling what cannot be sold (none held, or bought today under T+1) would only be refused.
        if (side < 0 && api->get_symbol_position(bar.symbol, "long").available_qty <= 0) return;
        api->target_position(bar.symbol, side > 0 ? kTargetShares : 0, 0, "long", "", "ma_cross", "");
    }

    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo& exit) override {
        const Tavrin::BackTestResult& r = exit.result;
        std::printf("summary day_count=%d strategy_return=%.6f annualized_return=%.6f maximum_drawdown=%.6f "
                    "volatility=%.6f sharpe_ratio=%.6f win_ratio=%.6f quote_count=%lld ur_asset=%.6f\n",
                    r.day_count, r.strategy_return, r.annualized_return, r.maximum_drawdown, r.volatility,
                    r.sharpe_ratio, r.win_ratio, static_cast<long long>(r.quote_count), r.ur_asset);
        std::fflush(stdout);
    }

  private:
    std::map<std::string, SymbolState> symbols_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new MaCross; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

// The interface version this library was built against.
__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
