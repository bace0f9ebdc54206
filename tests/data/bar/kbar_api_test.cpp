/*
 * Tests the front of the bar module, which checks symbols and interval itself and then passes
 * reads to the provider chosen at creation: the local reader when there is a cache, the service
 * client when there is none. BarApiTest builds the module over the filled cache, and the last test
 * builds it without one. No bar service has to run for either.
 */
#include <gtest/gtest.h>

#include "data/bar/kbar_data_imp.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "data/bar/kbar_zel_adapter.h"
#include "tests/data/bar/bar_store_fixture.h"
#include "tests/support/bar/empty_kbar_api.h"

namespace {

using market_fixture::kStockA;
using market_fixture::kStockB;

class CountingSpi : public Tavrin::KBarSpi {
  public:
    void on_bar_single(const Tavrin::Bar&, bool) override { ++calls; }
    void on_bar_group(const std::string&, int64_t, const std::map<std::string, Tavrin::Bar>&) override { ++calls; }
    int calls = 0;
};

// Returns an empty string when nothing is thrown, so a case that is wrongly accepted fails the
// text comparison.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class BarApiTest : public bar_test::BarStoreTest {
  protected:
    void SetUp() override {
        Tavrin::KBarModuleConfig config;
        config.host = host_;
        api_ = Tavrin::KBarDataImp::create(filledCache(), config);
    }
    std::shared_ptr<Tavrin::KBarDataImp> api_;
    Tavrin::BarOptions options_{"real", true};
};

TEST_F(BarApiTest, ArgumentsAreCheckedBeforeTheProvider) {
    const std::string unknownSymbol = "[ENO_PARAM_UNVALID]the symbol[X.SH] is not exist";
    const std::string badInterval = "interval only support {'1day', '1min', '5min', '15min', '30min', '60min'}";
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // The order of the checks shows in the rows: of two unknown symbols the first is named, and an
    // unknown symbol is reported ahead of the bad interval "tick". Interval names are
    // case-sensitive, so "1MIN" is refused.
    const std::vector<Case> cases = {
        {[&] { api_->get_bar(20240102, 20240105, "", "1min", options_); }, "[ENO_PARAM_UNVALID]symbol can't be empty"},
        {[&] { api_->get_bars(20240102, 20240105, {}, "1min", options_); }, "[ENO_PARAM_UNVALID]symbol can't be empty"},
        {[&] { api_->get_bars_by_count(0, 5, {}, "1min", options_); }, "[ENO_PARAM_UNVALID]symbols can't be empty"},
        {[&] { api_->get_bars(20240102, 20240105, {kStockA, "X.SH", "Y.SH"}, "1min", options_); }, unknownSymbol},
        {[&] { api_->get_bar_by_count(0, 5, "X.SH", "tick", options_); }, unknownSymbol},
        {[&] { api_->get_bar(20240102, 20240105, kStockA, "tick", options_); }, badInterval},
        {[&] { api_->get_bar(20240102, 20240105, kStockA, "1MIN", options_); }, badInterval},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.text);
}

TEST_F(BarApiTest, ReadsGoToTheLocalReader) {
    ASSERT_TRUE(std::dynamic_pointer_cast<Tavrin::KBarTsbAdapter>(api_->provider()));
    auto spi = std::make_shared<CountingSpi>();
    api_->register_spi(Tavrin::RegistBarParam(), spi);
    const auto one = api_->get_bar(20240102, 20240105, kStockA, "1day", options_);
    EXPECT_EQ(bar_test::table(one, kStockA).get_double_column("close").size(), 3u);
    const auto list = api_->get_bars_by_count(market_fixture::sessionMs(20240105, 240), 2, {kStockA, kStockB},
                                              "1min", Tavrin::BarOptions("real", false, {"close"}, ""));
    EXPECT_EQ(bar_test::table(list, "close").get_double_column(kStockB).size(), 2u);
    // Reads hand their frames back directly; the registered listener is kept but hears nothing of
    // them.
    EXPECT_EQ(spi->calls, 0);
    EXPECT_EQ(api_->listener(), spi);

    std::shared_ptr<Tavrin::KBarApi> asApi = api_;
    auto inner = Tavrin::InnerKbarApi::get_inner_api(asApi);
    ASSERT_TRUE(inner);
    algo::KBar bar = market_fixture::bar(kStockA, 20240105, market_fixture::sessionMs(20240105, 330));
    // The save goes to the 30-minute table, which the helper lookup then finds by its length of
    // 1800 seconds.
    EXPECT_EQ(inner->save_data("BAR_MIN_30_SH", 2, 30, bar), 0);
    EXPECT_TRUE(inner->get_kbar_helper(kStockA, 1800));
}

TEST(BarApiProviderChoice, NoCacheMeansTheBarService) {
    // get_inner_api can give null, as it does for this API, so its result needs testing before
    // use.
    EXPECT_FALSE(Tavrin::InnerKbarApi::get_inner_api(std::make_shared<bar_test::EmptyKBarApi>()));

    Tavrin::KBarModuleConfig config;
    config.host = bar_test::makeHost();
    config.endpoint.endpoint = kiv::RZ_Endpoint("tcp -h 127.0.0.1 -p 9 -t 60000");  // never called below
    config.endpoint.servant = "algo.KBarReadServer.KBarObj";
    auto api = Tavrin::KBarDataImp::create(nullptr, config);
    EXPECT_TRUE(std::dynamic_pointer_cast<Tavrin::KBarZelProxyAdapter>(api->provider()));
    // On the service side a read by count is empty and a save reports 0, in both cases without a
    // request.
    EXPECT_TRUE(api->get_bar_by_count(market_fixture::sessionMs(20240105, 10), 5, kStockA, "1min",
                                      Tavrin::BarOptions()).empty());
    EXPECT_EQ(api->save_data("BAR_MIN_1_SH", 2, 1, algo::KBar()), 0);
}

}  // namespace
