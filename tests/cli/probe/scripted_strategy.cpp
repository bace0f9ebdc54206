// A strategy library a test scripts through the environment: it focuses its symbol pool every
// day and otherwise stays quiet, unless
//   PROBE_THROW_IN=on_bar (or on_handle_data)  that callback throws "boom in <callback>";
//   PROBE_NO_FOCUS=1                           it never focuses a symbol;
//   PROBE_BUYS=N                               its first N bars each send a target of 100
//                                              shares long of the bar's symbol;
//   PROBE_FOCUS=A,B                            it focuses A and B instead of its pool;
//   PROBE_BAD_TARGETS=1                        its first bar sends targets of -100 and NaN
//                                              shares and writes "target <qty> id=<id>" for
//                                              each to standard output;
//   PROBE_PAUSED=FIFO PROBE_GO=FIFO            at the PROBE_PAUSE_AT-th group end (default 300,
//                                              the second trade day) it writes "paused <date>"
//                                              into the first and waits for a line on the
//                                              second: the test's latch on a run in mid-replay.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe_output.h"
#include "tavrin/strategy_api.h"

namespace {

using probe::setting;

void throwIn(const char* callback) {
    if (setting("PROBE_THROW_IN") == callback) throw std::runtime_error(std::string("boom in ") + callback);
}

std::set<std::string> listed(const std::string& text) {
    std::set<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.insert(item);
    return items;
}

// Blocks until the test has read the date and answers: both ends are FIFOs the test holds open.
void pauseAt(int32_t date) {
    const std::string line = "paused " + std::to_string(date) + "\n";
    const int paused = ::open(setting("PROBE_PAUSED").c_str(), O_WRONLY | O_CLOEXEC);
    if (paused < 0) return;
    (void)!::write(paused, line.data(), line.size());
    ::close(paused);
    const int go = ::open(setting("PROBE_GO").c_str(), O_RDONLY | O_CLOEXEC);
    if (go < 0) return;
    char c = 0;
    while (::read(go, &c, 1) == 1 && c != '\n') {
    }
    ::close(go);
}

class ScriptedAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        if (setting("PROBE_NO_FOCUS") == "1") return;
        if (!setting("PROBE_FOCUS").empty()) {
            api->set_focus_symbols(listed(setting("PROBE_FOCUS")));
            return;
        }
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        throwIn("on_bar");
        if (setting("PROBE_BAD_TARGETS") == "1" && !badTargetsSent_) {
            badTargetsSent_ = true;
            for (const double qty : {-100.0, std::nan("")}) {
                const std::string id = api->target_position(bar.symbol, qty, 0, "long", "", "probe", "");
                std::printf("target %g id=%s\n", qty, id.c_str());
            }
            std::fflush(stdout);
        }
        if (buys_ > 0) {
            --buys_;
            api->target_position(bar.symbol, 100, 0, "long", "", "probe", "");
        }
    }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t) override {
        throwIn("on_handle_data");
        ++groups_;
        if (!setting("PROBE_PAUSED").empty() && groups_ == pauseAt_) pauseAt(api->date_now());
    }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo&) override {}

  private:
    bool badTargetsSent_ = false;
    int groups_ = 0;
    int buys_ = setting("PROBE_BUYS").empty() ? 0 : std::stoi(setting("PROBE_BUYS"));
    int pauseAt_ = setting("PROBE_PAUSE_AT").empty() ? 300 : std::stoi(setting("PROBE_PAUSE_AT"));
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() { return new ScriptedAnalyzer; }

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
