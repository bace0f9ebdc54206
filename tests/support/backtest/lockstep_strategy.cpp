// A strategy library for the end-to-end back-test: a fixed rule over the first symbol of its
// pool, and one line on standard output per thing it sees, so that a test reads the run from
// the program's output and compares it with figures worked out by hand.
//
//   buys 1,000 at the first bar of its first day, sells them at bar kSellBar of its second day
//
// Built with LOCKSTEP_TRADE_ON_CLOSE it trades on each day's last bar (15:00) instead, so its
// orders are dated the next trade day:
//   a market order for 1,000 on its first day's last bar, a limit order for 1,000 more at 5 %
//   above the close (rounded up to the cent) on its second day's last bar, and a market sell of
//   1,000 on its third day's last bar, dated a day after the run's end
//
// Lines (prefix "e2e "):
//   open <date_now>                            on_before_market_open
//   bar <trade_date> <time_stop> <close> <time_now>   every bar, with the strategy's clock
//   dayend <trade_date> <cash> <qty> <cash_available> <market_value> <tot_assets> <total_commission>
//                                              the day's last bar: the account and the position
//                                              (nan for the account's figures before it is known)
//   order <side> <status> <cum_qty> <avg_px> <commission>
//   exit <code> <day_count> <strategy_return> <maximum_drawdown> <win_ratio> <quote_count> <msg>
// Every callback runs on the runtime's loop thread, one at a time.

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/strategy_api.h"

namespace {

constexpr int kBarsPerDay = 240;
constexpr int kSellBar = 120;
constexpr double kShares = 1000;

class LockStepStrategy : public Tavrin::StrategyAnalyzer {
  public:
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        ++day_;
        barOfDay_ = 0;
        std::printf("e2e open %d\n", api->date_now());
        const std::vector<std::string> pool = api->get_symbol_pool();
        if (!pool.empty()) symbol_ = pool.front();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
        std::fflush(stdout);
    }

    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        if (bar.symbol != symbol_) return;
        ++barOfDay_;
        std::printf("e2e bar %d %lld %.4f %lld\n", bar.trade_date, static_cast<long long>(bar.time_stop), bar.close,
                    static_cast<long long>(api->time_now()));
#ifdef LOCKSTEP_TRADE_ON_CLOSE
        if (day_ == 1 && barOfDay_ == kBarsPerDay) api->target_position(symbol_, kShares, 0, "long", "", "e2e", "");
        if (day_ == 2 && barOfDay_ == kBarsPerDay) {
            const double limit = std::ceil(bar.close * 1.05 * 100 - 1e-6) / 100;
            api->target_position(symbol_, 2 * kShares, limit, "long", "", "e2e", "");
        }
        if (day_ == 3 && barOfDay_ == kBarsPerDay) api->target_position(symbol_, kShares, 0, "long", "", "e2e", "");
#else
        if (day_ == 1 && barOfDay_ == 1) api->target_position(symbol_, kShares, 0, "long", "", "e2e", "");
        if (day_ == 2 && barOfDay_ == kSellBar) api->target_position(symbol_, 0, 0, "long", "", "e2e", "");
#endif
        if (barOfDay_ == kBarsPerDay) printDayEnd(api, bar.trade_date);
        std::fflush(stdout);
    }

    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        std::printf("e2e order %s %d %.0f %.6f %.6f\n", update.side.c_str(), update.order_status, update.cum_qty,
                    update.avg_px, update.commission);
        std::fflush(stdout);
    }

    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo& exit) override {
        const Tavrin::BackTestResult& r = exit.result;
        std::printf("e2e exit %d %d %.10f %.10f %.10f %lld %s\n", exit.code, r.day_count, r.strategy_return,
                    r.maximum_drawdown, r.win_ratio, static_cast<long long>(r.quote_count), exit.msg.c_str());
        std::fflush(stdout);
    }

  private:
    void printDayEnd(const std::shared_ptr<Tavrin::StrategyApi>& api, int tradeDate) {
        const Tavrin::SymbolPosition& position = api->get_symbol_position(symbol_, "long");
        try {
            const Tavrin::Account& account = api->get_account(symbol_, "");
            std::printf("e2e dayend %d %.6f %.0f %.6f %.6f %.6f %.6f\n", tradeDate, account.cash, position.pos_qty,
                        account.cash_available, account.market_value, account.tot_assets, account.total_commission);
        } catch (const std::exception&) {
            // The runtime knows the account only from its first update, which an order brings.
            std::printf("e2e dayend %d nan %.0f nan nan nan nan\n", tradeDate, position.pos_qty);
        }
    }

    int day_ = 0;
    int barOfDay_ = 0;
    std::string symbol_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new LockStepStrategy; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
