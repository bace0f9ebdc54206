/*
 * Checks that the callback interfaces work with their default bodies: an analyzer without
 * overrides prints its fixed lines, and a bar listener needs to supply just two methods.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "analyzer_driver.h"
#include "tavrin/data_api.h"
#include "tavrin/strategy_api.h"

namespace {

TEST(StrategyAnalyzerTest, DefaultCallbacksWriteTheirLinesAndKeepNoReference) {
    Tavrin::StrategyAnalyzer analyzer;
    auto owner = std::make_shared<int>(0);
    auto api = tavrin_test::counted_handle(owner);
    // Taken after the handle was made, since owner and api share one count. A callback that stored
    // a copy of the handle would leave the count higher afterwards.
    const long before = owner.use_count();

    EXPECT_EQ(tavrin_test::drive_all_callbacks(analyzer, api, Tavrin::Bar()),
              tavrin_test::kDefaultInitializeLine + tavrin_test::kDefaultMarketOpenLine +
                  tavrin_test::kDefaultBarLine + tavrin_test::kDefaultLinesAfterBar);
    EXPECT_EQ(owner.use_count(), before);
}

class BarListener : public Tavrin::KBarSpi {
public:
    void on_bar_single(const Tavrin::Bar& bar, bool is_last) override {
        last_symbol = bar.symbol;
        saw_last = is_last;
    }
    void on_bar_group(const std::string&, int64_t, const std::map<std::string, Tavrin::Bar>& bars) override {
        group_size = bars.size();
    }

    std::string last_symbol;
    bool saw_last = false;
    size_t group_size = 0;
};

TEST(KBarSpiTest, ImplementingTheTwoBarCallbacksIsEnough) {
    std::unique_ptr<Tavrin::BasicSpi> spi = std::make_unique<BarListener>();
    // BarListener does not override these three; the calls show that the inherited versions can be
    // run through the base pointer.
    spi->on_connected("kbar");
    spi->on_error("kbar", 3);
    spi->on_disconnected("kbar", 4);

    // Valid because spi was created as a BarListener above.
    auto& listener = static_cast<BarListener&>(*spi);
    Tavrin::Bar bar;
    bar.symbol = "S";
    listener.on_bar_single(bar, true);
    listener.on_bar_group("1min", 0, {{"S", bar}, {"T", bar}});
    EXPECT_EQ(listener.last_symbol, "S");
    EXPECT_TRUE(listener.saw_last);
    EXPECT_EQ(listener.group_size, 2u);
}

}  // namespace
