// The data manager's history preparation over the real download manager: a temporary local
// cache, the bar adaptor and the bar service's stand-in on 127.0.0.1 (the market fixture's
// stocks 600000.SH and 600001.SH, trade days 20240102, 20240103 and 20240105).

#include <gtest/gtest.h>

#include <algorithm>

#include "common/eno_codes.h"
#include "common/global_option.h"
#include "data/bar/kbar_zel_adapter.h"
#include "data/download/download_proxy.h"
#include "data/download/sync_runs.h"
#include "data/startup/basic_proxy.h"
#include "framework/rpc/communicator.h"
#include "strategy/data/data_manager.h"
#include "support/bar/bar_market.h"
#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/market/market_fixture.h"
#include "support/rpc/client_environment.h"
#include "support/strategy/data_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using market_fixture::kStockA;
using market_fixture::kStockB;

constexpr int32_t kToday = 20240105;
const std::string kDayTable = "BAR_DAY_1_SH";
const std::string kMinuteTable = "BAR_MIN_1_SH";

// The market fixture's instruments and calendar, tradable, without the symbol too long for a
// bar key.
algo::DataBase tradableMarket() {
    algo::DataBase db = bar_test::barDataBase();
    std::erase_if(db.refDatas, [](const algo::RefData& ref) { return ref.symbol == market_fixture::kLongSymbol; });
    for (algo::RefData& ref : db.refDatas) ref.lotSize = 100;
    return db;
}

class HistoryDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tavrin::init_eno_messages();
        bars.start();
        bar_test::holdFixtureBars(bars);

        api = std::make_shared<Tavrin::BasicProxy>();
        ::ServiceEndpoint slot;
        auto adapter = std::make_shared<Tavrin::BasicZelProxyAdapter>(
            slot, refDir.path(), std::make_shared<basedata_fixture::StandInSource>(tradableMarket()));
        adapter->setSleeper([](int64_t) {});
        api->setAdapter(adapter);
        ASSERT_EQ(api->load_basic_data(false), 0);

        CacheOption cacheOption;
        cacheOption.path = cacheDir.path();
        cacheOption.db.write_buffer_size = 1 << 20;
        cacheOption.db.block_cache_size = 1 << 20;
        auto cache = std::make_shared<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>{}, cacheOption);
        ASSERT_EQ(cache->open(), 0);
        // The manager reads its calendar from the data API, as start-up wires it.
        downloader = std::make_shared<Tavrin::DownloadProxy>(api);
        ASSERT_EQ(downloader->init(cache), 0);
        auto barSource = std::make_shared<Tavrin::KBarZelProxyAdapter>(
            cache, bar_test::makeHost(),
            std::make_shared<Tavrin::KBarObjProxy>(
                kiv::Communicator::getInstance()->stringToProxy(bars.servantText())),
            Tavrin::BarContextMap{});
        barSource->set_sleeper([](int) {});
        Tavrin::BarDownloadRefs refs = Tavrin::hostBarDownloadRefs(bar_test::makeHost());
        refs.market_symbols = [](const std::string& market, int) {
            std::vector<std::string> listed = bar_test::listedSymbols(market, 0);
            std::erase(listed, market_fixture::kLongSymbol);
            return listed;
        };
        barSource->set_download_refs(refs);
        downloader->add_source(barSource);
        api->downloader = downloader;

        // Day bars in full at start-up, the minute bars of the last two days every morning.
        option.strategy.instance_id = "inst1S";
        option.strategy.kind = Tavrin::StrategyOption::kSimulation;
        option.strategy.symbols = {kStockA, kStockB};
        option.strategy.bars = {{5, 2, 86400}, {240, 2, 60}};
        option.strategy.partial_cached = {60};
        runtime.date = kToday;
        data = std::make_unique<Tavrin::DataManager>(Tavrin::DataManager::Wiring{api, &option, &runtime, 100, 0});
        data->init();
    }

    void TearDown() override {
        data.reset();
        if (downloader) downloader->release();
        bars.stop();
    }

    std::set<int> cached(const std::string& table) { return downloader->get_cache_dates(table); }
    std::string minuteRecord(const std::string& symbol) { return Tavrin::get_symbol_sync_name(kMinuteTable, symbol); }

    bar_test::BarServant bars;
    kiv_test::TempDir refDir, cacheDir;
    std::shared_ptr<Tavrin::BasicProxy> api;
    std::shared_ptr<Tavrin::DownloadProxy> downloader;
    GlobalOption option;
    strategy_test::FakeRuntime runtime;
    std::unique_ptr<Tavrin::DataManager> data;
};

TEST_F(HistoryDownloadTest, PreparationFillsTheCacheOnceAndDrawsItsProgress) {
    // Start-up: the day bars of the two trading days before today, under the progress bar.
    testing::internal::CaptureStdout();
    EXPECT_EQ(data->rebuildDataNeeded(true), 0);
    const std::string drawn = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cached(kDayTable), (std::set<int>{20240102, 20240103}));
    EXPECT_TRUE(drawn.starts_with(Tavrin::progressBar(0.0))) << drawn;
    EXPECT_TRUE(drawn.ends_with(Tavrin::progressBar(1.0) + "\n")) << drawn;
    EXPECT_EQ(drawn.find("\n"), drawn.size() - 1) << "one line, redrawn in place: " << drawn;
    const size_t startUpCalls = bars.calls().size();
    ASSERT_GT(startUpCalls, 0u);
    for (const bar_test::BarServant::Call& call : bars.calls()) {
        EXPECT_EQ(call.request.symbols, (std::vector<std::string>{kStockA, kStockB}));
    }

    // The morning update: the partially cached minute bars of the pool, drawn by nobody.
    testing::internal::CaptureStdout();
    data->prepareHistoryData(kToday);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(runtime.messages(), (std::vector<std::pair<int32_t, std::string>>{{4, "Update daily data succ!20240105"}}));
    EXPECT_EQ(cached(minuteRecord(kStockA)), (std::set<int>{20240102, 20240103}));
    EXPECT_EQ(cached(minuteRecord(kStockB)), (std::set<int>{20240102, 20240103}));
    const size_t morningCalls = bars.calls().size();
    EXPECT_GT(morningCalls, startUpCalls);

    // Everything planned is held: a second preparation asks the service for nothing.
    data->prepareHistoryData(kToday);
    EXPECT_EQ(bars.calls().size(), morningCalls);
    EXPECT_EQ(runtime.messages().back(), std::make_pair(4, std::string("Update daily data succ!20240105")));
    EXPECT_EQ(data->rebuildDataNeeded(true), 0);
    EXPECT_EQ(bars.calls().size(), morningCalls);
}

// Minute bars cached in full come at start-up only; the morning update then names no table and
// brings the held tables up to date, which the per-symbol minute records are not.
TEST_F(HistoryDownloadTest, MorningUpdateWithFullyCachedMinutesSucceedsAtOnce) {
    option.strategy.partial_cached.clear();
    testing::internal::CaptureStdout();
    ASSERT_EQ(data->rebuildDataNeeded(true), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(cached(minuteRecord(kStockA)), (std::set<int>{20240102, 20240103}));
    const size_t startUpCalls = bars.calls().size();

    data->prepareHistoryData(kToday);
    EXPECT_EQ(runtime.messages(), (std::vector<std::pair<int32_t, std::string>>{{4, "Update daily data succ!20240105"}}));
    EXPECT_EQ(bars.calls().size(), startUpCalls);
    EXPECT_EQ(cached(kDayTable), (std::set<int>{20240102, 20240103}));
}

TEST_F(HistoryDownloadTest, AServiceFaultTakesTheRetryPathWithItsCode) {
    // A reply whose compressed block is not LZ4 data fails the fetch with 11 at once. Every
    // attempt failing holds nothing; after one fault the next attempt fetches all.
    const std::string failed = "update data needed failed!ret=11|tradeDate=20240105";
    struct Case {
        std::string name;
        size_t faults;
        std::vector<std::pair<int32_t, std::string>> messages;
        std::set<int> held;
    } cases[] = {
        {"every attempt fails", 100,
         {{2, failed}, {2, failed}, {2, failed}, {2, failed}, {1, "update database final failed!ret=11|tradeDate=20240105"}},
         {}},
        {"one fault, the retry succeeds", 1, {{2, failed}, {4, "Update daily data succ!20240105"}}, {20240102, 20240103}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar_test::BarServant::Step fault;
        fault.badBlock = true;
        bars.script(std::vector<bar_test::BarServant::Step>(c.faults, fault));
        const size_t before = runtime.messages().size();
        data->prepareHistoryData(kToday);
        const std::vector<std::pair<int32_t, std::string>> messages = runtime.messages();
        EXPECT_EQ(decltype(c.messages)(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()),
                  c.messages);
        EXPECT_EQ(cached(minuteRecord(kStockA)), c.held);
        EXPECT_EQ(cached(minuteRecord(kStockB)), c.held);
    }
}

}  // namespace
