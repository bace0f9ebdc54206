// The bar download adaptor against the loopback bar service, storing into a real cache.
#include <gtest/gtest.h>

#include <set>

#include "common/eno_codes.h"
#include "data/bar/kbar_zel_adapter.h"
#include "data/download/download_proxy.h"
#include "data/download/sync_runs.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/servant_proxy.h"
#include "framework/util/rz_util.h"
#include "tests/data/bar/bar_store_fixture.h"
#include "tests/support/bar/bar_servant.h"
#include "tests/support/data/table_rows.h"

namespace {

using bar_test::BarServant;
using market_fixture::kStockA;
using market_fixture::kStockB;

BarServant& downloadService() { return bar_test::fixtureService(); }

// A whole exchange's listing: the daily download asks for every listed symbol.
constexpr size_t kListed = 9000;

class BarDownloadThreadTest : public bar_test::BarStoreTest {
  protected:
    void SetUp() override {
        downloadService().script({});
        downloadService().setLoadMode(3);
        cache_ = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option_);
        ASSERT_EQ(cache_->open(), 0);
        adaptor_ = std::make_shared<Tavrin::KBarZelProxyAdapter>(cache_, host_, bar_test::fixtureServiceProxy(),
                                                                 Tavrin::BarContextMap{});
        adaptor_->set_sleeper([](int) {});
        Tavrin::BarDownloadRefs refs;
        refs.market_symbols = [listed = bar_test::listedSymbols(market_fixture::kMarket, kListed)](
                                  const std::string& market, int) {
            return market == market_fixture::kMarket ? listed : std::vector<std::string>{};
        };
        refs.ref_data = [this](const std::string& symbol) { return host_->get_ref_data(symbol); };
        refs.is_trade_date = [](int date, const std::string&) { return date != market_fixture::kHoliday; };
        refs.known_market = [](const std::string& market) { return market == "SH" || market == "SZ"; };
        adaptor_->set_download_refs(refs);
    }
    size_t rows(const std::string& table) { return tavrin_test::tableRowCount(cache_->get_store(), table); }
    std::vector<size_t> requestSizes(size_t from) {
        std::vector<size_t> sizes;
        const auto calls = downloadService().calls();
        for (size_t i = from; i < calls.size(); ++i) sizes.push_back(calls[i].request.symbols.size());
        return sizes;
    }

    std::shared_ptr<Tavrin::KBarZelProxyAdapter> adaptor_;
};

TEST_F(BarDownloadThreadTest, DailyMarketInChunksOf4000) {
    const size_t before = downloadService().calls().size();
    ASSERT_EQ(adaptor_->download_one_day("BAR_DAY_1_SH", 20240102), 0);
    EXPECT_EQ(requestSizes(before), (std::vector<size_t>{4000, 4000, 1000}));
    EXPECT_EQ(rows("BAR_DAY_1_SH"), 2u);
    EXPECT_EQ(downloadService().calls().back().request.tradeDate, 20240102);

    // A chunk without data goes on with the next one.
    downloadService().script({BarServant::Step{Tavrin::ENO_DATA_NOT_EXSIT}});
    const size_t second = downloadService().calls().size();
    EXPECT_EQ(adaptor_->download_one_day("BAR_DAY_1_SH", 20240103), 0);
    EXPECT_EQ(requestSizes(second).size(), 3u);
}

TEST_F(BarDownloadThreadTest, MinuteBarsAndRefusals) {
    const size_t before = downloadService().calls().size();
    ASSERT_EQ(adaptor_->download_min_kbar("BAR_MIN_1_SH", {kStockA, kStockB}, 20240102), 0);
    EXPECT_GT(rows("BAR_MIN_1_SH"), 0u);
    EXPECT_EQ(requestSizes(before), (std::vector<size_t>{2}));
    // No request on a holiday; an unknown first symbol is refused rather than claimed.
    EXPECT_EQ(adaptor_->download_min_kbar("BAR_MIN_1_SH", {kStockA}, market_fixture::kHoliday), 0);
    EXPECT_EQ(adaptor_->download_min_kbar("BAR_MIN_1_SH", {"nobody.XX"}, 20240102), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_EQ(requestSizes(before).size(), 1u);

    EXPECT_EQ(adaptor_->download_one_day("BAR_TICK_SH", 20240102), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(adaptor_->download_min_kbar("BAR_DAY_1_SH", {kStockA}, 20240102), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(adaptor_->download_by_range("BAR_DAY_1_SH", 20240102, 20240103), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_TRUE(adaptor_->is_support_table("BAR_TICK_SH"));
    EXPECT_FALSE(adaptor_->is_support_table("f1"));
    EXPECT_TRUE(adaptor_->is_download_by_symbols("BAR_MIN_5_SZ"));
    EXPECT_FALSE(adaptor_->is_download_by_range("BAR_MIN_5_SZ"));
}

// Table names through the download manager: a name the adaptor cannot read fully and exactly,
// or whose market the calendar does not know, or that no adaptor serves, is refused with 14
// before anything is planned, sent or recorded; a day that resolves to no symbol is not recorded
// as held. The holiday is in the range: a refused name must not claim it either.
TEST_F(BarDownloadThreadTest, SyncTableNames) {
    struct Case {
        std::string table;
        int rc;
        bool requests;
        std::set<int> recorded;
    };
    // The holiday without bars counts as held for a market the calendar knows.
    const std::set<int> heldDays = {20240102, 20240103, market_fixture::kHoliday};
    const std::vector<Case> cases = {
        {"BAR_DAY_1_SH", 0, true, heldDays},
        {"BAR_DAY_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_1", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_X_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_1_SH_X", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY__SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_1_", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_MIN_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"XBAR_DAY_1_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        // A market without a listed symbol: nothing to store, nothing recorded on trade days.
        {"BAR_DAY_1_SZ", Tavrin::ENO_DATA_NOT_EXSIT, false, {market_fixture::kHoliday}},
        {"BAR_DAY_1_XX", Tavrin::ENO_PARAM_UNVALID, false, {}},   // a market the calendar does not know
        {"BAR_MIN_1_XX", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_01_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},  // the same bars under a second record
        {"BAR_MIN_01_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_0_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR__1_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},      // no kind: no adaptor serves these
        {"bar_day_1_sh", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_WEEK_1_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},
        {"BAR_DAY_1_SH,BAR_WEEK_1_SH", Tavrin::ENO_PARAM_UNVALID, false, {}},  // one refusal refuses all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Tavrin::DownloadProxy manager;
        manager.set_today([] { return 20240110; });
        manager.set_trade_calendar([](int date) { return date != market_fixture::kHoliday; });
        manager.register_spi(nullptr);
        ASSERT_EQ(manager.init(cache_), 0);
        manager.add_adaptor(adaptor_);
        const size_t before = downloadService().calls().size();
        const std::vector<std::string> symbols = {kStockA};  // for the minute tables
        EXPECT_EQ(manager.sync_data(c.table, 20240102, 20240104, symbols, false), c.rc);
        EXPECT_EQ(downloadService().calls().size() > before, c.requests);
        for (const std::string& name : kiv::RZ_Util::split(c.table, ",")) {
            EXPECT_EQ(manager.get_cache_dates(name), c.recorded) << name;
            EXPECT_TRUE(manager.get_cache_dates(Tavrin::get_symbol_sync_name(name, kStockA)).empty()) << name;
        }
        manager.clear_data(c.table);  // the next case starts without records; the cache stays open
    }
}

// The markets a table may name: the calendar's own trade markets, and markets whose
// instruments trade on one of them; the download refs of a host ask the host.
TEST(BarDownloadMarkets, KnownToTheCalendar) {
    const auto host = bar_test::makeHost();
    const Tavrin::BarDownloadRefs refs = Tavrin::hostBarDownloadRefs(host);
    const std::pair<const char*, bool> markets[] = {
        {"CS", true}, {"SH", true}, {"SZ", false}, {"XX", false}, {"", false}, {"sh", false}};
    for (const auto& [market, known] : markets) {
        EXPECT_EQ(host->knows_market(market), known) << market;
        EXPECT_EQ(refs.known_market(market), known) << market;
    }
    EXPECT_FALSE(Tavrin::hostBarDownloadRefs(nullptr).known_market("CS"));
}

// A sync of everything held (no table named) runs over the market tables only: the per-symbol
// records a minute sync leaves are not table names for the adaptor to refuse.
TEST_F(BarDownloadThreadTest, SyncOfAllHeldTablesSkipsPerSymbolRecords) {
    Tavrin::DownloadProxy manager;
    manager.set_today([] { return 20240110; });
    manager.set_trade_calendar([](int date) { return date != market_fixture::kHoliday; });
    manager.register_spi(nullptr);
    ASSERT_EQ(manager.init(cache_), 0);
    manager.add_adaptor(adaptor_);
    ASSERT_EQ(manager.sync_data("BAR_DAY_1_SH,BAR_MIN_1_SH", 20240102, 20240103, {kStockA, kStockB}, false), 0);
    ASSERT_EQ(manager.get_cache_dates("BAR_MIN_1_600000_SH"), (std::set<int>{20240102, 20240103}));

    // Held days are not fetched again; the next day of the market's day table is.
    const size_t before = downloadService().calls().size();
    EXPECT_EQ(manager.sync_data("", 20240102, 20240103, {}, false), 0);
    EXPECT_EQ(downloadService().calls().size(), before);
    EXPECT_EQ(manager.sync_data("", 20240102, 20240105, {}, false), 0);
    EXPECT_GT(downloadService().calls().size(), before);
    EXPECT_TRUE(manager.get_cache_dates("BAR_DAY_1_SH").contains(20240105));
    EXPECT_EQ(manager.get_cache_dates("BAR_MIN_1_600000_SH"), (std::set<int>{20240102, 20240103}));
    manager.clear_data("BAR_DAY_1_SH,BAR_MIN_1_SH");
}

// A reply frame whose length is damaged leaves its connection out of step: the call times out,
// the connection is closed, and the retry on a new connection stores the day.
TEST_F(BarDownloadThreadTest, DamagedFrameLengthRetriesOnANewConnection) {
    // A proxy of its own (another object text), so that its short time-out stays with it.
    std::string text = downloadService().servantText();
    text.replace(text.find("-t 60000"), 8, "-t 1000");
    kiv::ServantProxy* servant = kiv::Communicator::getInstance()->stringToProxy(text);
    ASSERT_NE(servant, nullptr);
    servant->setSyncTimeout(1000);
    auto adaptor = std::make_shared<Tavrin::KBarZelProxyAdapter>(
        cache_, host_, std::make_shared<Tavrin::KBarObjProxy>(servant), Tavrin::BarContextMap{});
    adaptor->set_sleeper([](int) {});
    Tavrin::BarDownloadRefs refs;
    refs.ref_data = [this](const std::string& symbol) { return host_->get_ref_data(symbol); };
    refs.is_trade_date = [](int, const std::string&) { return true; };
    refs.known_market = [](const std::string& market) { return market == "SH"; };
    adaptor->set_download_refs(refs);

    BarServant::Step damaged;
    damaged.damagedLength = true;
    downloadService().script({damaged});
    const size_t before = downloadService().calls().size();
    EXPECT_EQ(adaptor->download_min_kbar("BAR_MIN_1_SH", {kStockA}, 20240102), 0);
    EXPECT_EQ(downloadService().calls().size() - before, 2u);
    EXPECT_GT(rows("BAR_MIN_1_SH"), 0u);
}

}  // namespace
