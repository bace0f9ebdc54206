// Out-of-line members of the public interfaces, so that their dispatch tables and type
// information live once, in the library.

#include <iostream>

#include "tavrin/data_api.h"
#include "tavrin/data_frame.h"
#include "tavrin/strategy_api.h"

namespace Tavrin {

// Not const, so a change at run time applies to every frame in the process.
uint64_t FactorDataFrame::PRINT_LINE_SIZE = 100;
FactorDataFrame::~FactorDataFrame() = default;

// These default handlers drop the event without a trace.
void BasicSpi::on_connected(const std::string&) {}
void BasicSpi::on_error(const std::string&, int) {}
void BasicSpi::on_disconnected(const std::string&, int) {}
BasicSpi::~BasicSpi() = default;
KBarSpi::~KBarSpi() = default;
DownloadSpi::~DownloadSpi() = default;

KBarApi::~KBarApi() = default;
FactorApi::~FactorApi() = default;
DownloadApi::~DownloadApi() = default;
Level2Api::~Level2Api() = default;

DataApi::DataApi() = default;
// Copies member by member, so what two copies share afterwards depends on the types of the
// members.
DataApi::DataApi(const DataApi& other) = default;
DataApi& DataApi::operator=(const DataApi& other) = default;
DataApi::~DataApi() = default;

namespace {

// std::endl flushes after each line, so the text appears at once, at the price of one flush per
// call.
void say(const char* line) { std::cout << line << std::endl; }

}  // namespace

StrategyAnalyzer::~StrategyAnalyzer() = default;
// The printing defaults make a callback that was not overridden visible on standard output.
void StrategyAnalyzer::on_initialize(std::shared_ptr<StrategyApi>) { say("multi do nothing"); }
void StrategyAnalyzer::on_before_market_open(std::shared_ptr<StrategyApi>, const MarketParam&) {
    say(" onBeforeMarketBegin do nothing");
}
// Runs per call, so a strategy that leaves this default in place prints one line for each bar
// delivered to it.
void StrategyAnalyzer::on_bar(std::shared_ptr<StrategyApi>, const Bar&) { say("multi on bar do nothing"); }
void StrategyAnalyzer::on_depth(std::shared_ptr<StrategyApi>, const Quote&) {
    say("multi on tick do nothing");
}
void StrategyAnalyzer::on_handle_data(std::shared_ptr<StrategyApi>, int64_t) {
    say("on handle bar do nothing");
}
void StrategyAnalyzer::on_timer(std::shared_ptr<StrategyApi>) { say("multi on timer do nothing"); }
void StrategyAnalyzer::on_terminate(std::shared_ptr<StrategyApi>, const StrategyExitInfo&) {
    say("multi on onTerminate do nothing");
}
// Unlike the defaults above, these two stay silent.
void StrategyAnalyzer::on_order_update(std::shared_ptr<StrategyApi>, const OrderUpdate&) {}
void StrategyAnalyzer::on_first_depth(std::shared_ptr<StrategyApi>, const Quote&) {}

}  // namespace Tavrin
