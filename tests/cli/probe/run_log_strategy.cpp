// A strategy library that writes the calls of a whole run to standard output: the analyzer's
// start and end, its return to the library, the kit's release seen from the library, and the
// unload. The console program's normal-run test reads the teardown order from these lines.
// Before "on_terminate" it writes "replayed <date> <quote groups>" for each day it had quotes.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/data_api.h"
#include "tavrin/strategy_api.h"

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Tavrin::release() drops the data module's download object; a library sees the release by it.
bool downloaderHeld() { return Tavrin::DataApi::create_api()->downloader != nullptr; }

bool heldAtDelete = false;

// Quiet callbacks, so that the lines of the run's start and end stand out.
class RunLogAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override { say("on_initialize"); }
    // The day's replay covers the focus symbols only.
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Bar&) override {}
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t) override { ++groupsByDate_[api->date_now()]; }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo&) override {
        for (const auto& [date, groups] : groupsByDate_) std::printf("replayed %d %d\n", date, groups);
        say("on_terminate");
    }

  private:
    std::map<int32_t, int> groupsByDate_;
};

// Unloaded by the runner after the release, when the download object made for the run is gone.
__attribute__((destructor)) void onUnload() {
    if (heldAtDelete && !downloaderHeld()) say("released");
    say("unloaded");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    say("createStrategy");
    return new RunLogAnalyzer;
}

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) {
    heldAtDelete = downloaderHeld();
    say(heldAtDelete ? "delStrategy before release" : "delStrategy");
    delete analyzer;
}

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
