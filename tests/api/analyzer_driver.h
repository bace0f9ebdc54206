#pragma once

// Drives every callback of an analyzer once, in slot order, and returns what it wrote to
// standard output.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavrin/strategy_api.h"

namespace tavrin_test {

// The lines of the default callbacks, in slot order (order updates and first depths are silent).
inline const std::string kDefaultInitializeLine = "multi do nothing\n";
inline const std::string kDefaultMarketOpenLine = " onBeforeMarketBegin do nothing\n";
inline const std::string kDefaultBarLine = "multi on bar do nothing\n";
inline const std::string kDefaultLinesAfterBar =
    "multi on tick do nothing\n"
    "on handle bar do nothing\n"
    "multi on timer do nothing\n"
    "multi on onTerminate do nothing\n";

inline std::string drive_all_callbacks(Tavrin::StrategyAnalyzer& analyzer,
                                       const std::shared_ptr<Tavrin::StrategyApi>& api,
                                       const Tavrin::Bar& bar) {
    testing::internal::CaptureStdout();
    analyzer.on_initialize(api);
    analyzer.on_before_market_open(api, Tavrin::MarketParam());
    analyzer.on_bar(api, bar);
    analyzer.on_depth(api, Tavrin::Quote());
    analyzer.on_handle_data(api, 1704067200000);
    analyzer.on_timer(api);
    analyzer.on_terminate(api, Tavrin::StrategyExitInfo());
    analyzer.on_order_update(api, Tavrin::OrderUpdate());
    analyzer.on_first_depth(api, Tavrin::Quote());
    return testing::internal::GetCapturedStdout();
}

// A handle that counts its references without needing a strategy implementation.
inline std::shared_ptr<Tavrin::StrategyApi> counted_handle(const std::shared_ptr<int>& owner) {
    return std::shared_ptr<Tavrin::StrategyApi>(owner, nullptr);
}

}  // namespace tavrin_test
