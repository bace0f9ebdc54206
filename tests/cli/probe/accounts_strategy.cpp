// A strategy library that sizes its orders from its cash, as a user's first strategy does: in
// on_initialize and at its first bar it writes what get_account reports (by market and by
// symbol) and sends a target_percent of half its cash; every order update is written too.
//
//   PROBE_SYMBOL      the symbol it focuses on and orders (default 600100.CS)
//   PROBE_INIT_PRICE  the limit price of on_initialize's order (default 0: the latest bar's
//                     close, which does not exist yet, so nothing is sent)
//
// Lines on standard output, one per fact:
//   <where> account <id> cash=<cash> available=<cash_available> symbol=<id> <cash>
//   <where> target_percent id=<instruction id, empty when nothing was sent>
//   <where> error <the exception's text>
//   bar close=<the first bar's close>
//   order <external order id> qty=<qty> price=<price> filled=<cum_qty> at=<avg_px> status=<order_status>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "probe_output.h"
#include "tavrin/strategy_api.h"

namespace {

using probe::say;

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

class AccountsAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override {
        api->set_focus_symbols({symbol_});
        sizeFromCash(api, "initialize", std::stod(setting("PROBE_INIT_PRICE", "0")));
    }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        api->set_focus_symbols({symbol_});
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        if (bar.symbol != symbol_ || barSeen_) return;
        barSeen_ = true;
        say("bar close=" + number(bar.close));
        sizeFromCash(api, "bar", 0);
    }
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        say("order " + update.external_order_id + " qty=" + number(update.qty) + " price=" + number(update.price) +
            " filled=" + number(update.cum_qty) + " at=" + number(update.avg_px) +
            " status=" + std::to_string(update.order_status));
    }

  private:
    static std::string number(double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", value);
        return text;
    }
    void sizeFromCash(const std::shared_ptr<Tavrin::StrategyApi>& api, const std::string& where, double price) {
        try {
            const Tavrin::Account& market = api->get_account("", "CS");
            const Tavrin::Account& bySymbol = api->get_account(symbol_, "");
            say(where + " account " + market.id + " cash=" + number(market.cash) +
                " available=" + number(market.cash_available) + " symbol=" + bySymbol.id + " " + number(bySymbol.cash));
            say(where + " target_percent id=" + api->target_percent(symbol_, 0.5, price, "long", "", "half"));
        } catch (const std::exception& e) {
            say(where + " error " + e.what());
        }
    }

    const std::string symbol_ = setting("PROBE_SYMBOL", "600100.CS");
    bool barSeen_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new AccountsAnalyzer; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
