// The replay file manager over a local cache filled by its own writer and a tick store opened
// in a temporary folder.
#include <gtest/gtest.h>

#include "engine/replay/file_manager.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_manager.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "framework/util/compress_util.h"
#include "replay_test_util.h"
#include "store_test_util.h"
#include "tavrin/time_util.h"

namespace {

using market_fixture::kStockA;
using market_fixture::kStockB;
using market_fixture::sessionMs;

// The same day is spelled out in the tick table's name and in the date strings passed by the
// tests, so they must change together.
constexpr int32_t kDay = 20240102;

// In these tests bar type 4 asks for ticks, 2 for minute bars and 0 for day bars; count is the
// number of such units, so type 2 with count 5 means 300 seconds.
algo::BarInterval interval(int32_t barType, int32_t count) {
    algo::BarInterval out;
    out.barType = barType;
    out.interval = count;
    return out;
}

// Gives each test a tick store holding one tick for each of two stocks, and a bar table lookup
// that answers from the cache. The file manager and the store manager are shared by the process,
// so SetUp and TearDown must undo whatever a test attaches to them.
class FileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* stores = algo::KBarRocksManager::getInstance();
        // Slots belong to the shared store manager; closing them first makes every test start with
        // just the tick slot open, which the bar store test relies on.
        stores->closeAll();
        ASSERT_EQ(stores->open(algo::KBarRocksManager::kTickSlot, dir_ / "ticks", tsb::RocksConfig()), 0);
        auto ticks = stores->getHandle(algo::KBarRocksManager::kTickSlot);
        ASSERT_EQ(ticks->createTable("t_tick_20240102"), 0);
        for (const std::string& symbol : {kStockA, kStockB}) {
            const int64_t t = sessionMs(kDay, 0);
            // The key is the symbol, an underscore and the time as text, and the day is carried by
            // the table name. The value is the quote in its CSV form.
            ASSERT_EQ(ticks->set(symbol + "_" + Tavrin::TimeUtil::ms_to_time_string(t),
                                 algo::CSVFormat::quote2DoubleString(store_test::tick(symbol, kDay, t, 1)),
                                 "t_tick_20240102"),
                      0);
        }
        // Every question is noted as symbol/seconds before it is answered, so a test can check
        // which tables were asked for. The lambda holds this fixture's address.
        files()->setBarTableLookup([this](const std::string& symbol, int seconds) {
            asked.push_back(symbol + "/" + std::to_string(seconds));
            return seconds == 86400 || symbol == "000001.SZ" ? nullptr : cache_.table();  // the 1-minute rows stand in for 5 minutes
        });
    }
    void TearDown() override {
        // The manager outlives the fixture, so the lambda that points into it has to be removed
        // before the fixture is destroyed.
        files()->setBarTableLookup({});
        // TearDown runs before the members are destroyed, so the stores are closed while their
        // temporary folder still exists.
        algo::KBarRocksManager::getInstance()->closeAll();
    }
    static algo::FileManager* files() { return algo::FileManager::getInstance(); }
    // File type 2 selects the tick store and 0 leaves ticks without one. Bar source 99 uses the
    // table lookup, 2 the engine's bar store, and 0 no bar source. The result is false when a
    // choice cannot be used.
    static bool init(int32_t fileType, int32_t barSource) {
        algo::KBarStoreConfig config;
        config.fileType = fileType;
        config.barSource = barSource;
        return files()->init(config);
    }

    kiv_test::TempDir dir_;
    replay_test::FilledCache cache_;
    std::vector<std::string> asked;
};

TEST_F(FileManagerTest, TicksFirstThenBarsIntervalByInterval) {
    ASSERT_TRUE(init(2, 99));
    // Three intervals for two symbols give six sources, grouped by interval in the order asked for
    // and, within an interval, by symbol.
    const auto sources = files()->getFileInterface({kStockA, kStockB},
                                                   {interval(4, 1), interval(2, 1), interval(2, 5)}, "20240102");
    std::vector<std::string> seen;
    for (const auto& s : sources) {
        std::string line;
        int64_t t = 0;
        EXPECT_TRUE(s->getLine(line, t));
        // Tick lines are not decoded here, so 0 takes the place of their span. For bars the span
        // follows the requested interval: five minutes give 300 although the rows served are
        // one-minute rows.
        const int64_t span = s->isTick() ? 0 : replay_test::decodeQuote(line).timeSpan;
        seen.push_back((s->isTick() ? "tick " : "bar ") + s->getSymbol() + " " + std::to_string(span));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"tick " + kStockA + " 0", "tick " + kStockB + " 0",
                                              "bar " + kStockA + " 60", "bar " + kStockB + " 60",
                                              "bar " + kStockA + " 300", "bar " + kStockB + " 300"}));
    // A symbol without a table for the interval gives no source; the others do.
    EXPECT_EQ(files()->getFileInterface({"000001.SZ", kStockA}, {interval(2, 1)}, "20240102").size(), 1u);
}

TEST_F(FileManagerTest, Refusals) {
    // Bar source 3 is refused at init, while the same file type with 99 in the next line is
    // accepted.
    EXPECT_FALSE(init(0, 3));
    ASSERT_TRUE(init(0, 99));
    struct Case {
        const char* what;
        std::vector<algo::BarInterval> intervals;
        std::string date;
        const char* errorLine;
        int lines;
    } const cases[] = {
        {"seven digits", {interval(2, 1)}, "2024010", "unvalid tradedate !2024010", 1},
        {"dashes", {interval(4, 1), interval(2, 1)}, "2024-01-02", "unvalid tradedate !2024-01-02", 2},
        {"no tick store selected", {interval(4, 1)}, "20240102", "unsupport file type!", 2},
        {"day bars: the 86400-second table, missing here", {interval(0, 1)}, "20240102", "unsupport", 0},
    };
    // The line counts tell where each check sits. A bad date is reported once per interval and not
    // per symbol: one interval gives 1 line, two give 2. A missing tick store is reported per
    // symbol, so two symbols give 2. Day bars are a supported interval, so their missing table
    // yields no such line.
    for (const Case& c : cases) {
        // A fresh watch for each case keeps the lines of earlier cases out of the count.
        store_test::LogWatch log;
        EXPECT_TRUE(files()->getFileInterface({kStockA, kStockB}, c.intervals, c.date).empty()) << c.what;
        EXPECT_EQ(kiv_test::countOf(log.error(), c.errorLine), c.lines) << c.what;
    }
    // Just the day-bar case reached the lookup: bad dates and the tick request were turned away
    // before any table was asked for.
    EXPECT_EQ(asked, (std::vector<std::string>{kStockA + "/86400", kStockB + "/86400"}));

    // Without a bar table lookup and without the data module's bar API: nothing, one line.
    files()->setBarTableLookup({});
    store_test::LogWatch log;
    EXPECT_TRUE(files()->getFileInterface({kStockA}, {interval(2, 1)}, "20240102").empty());
    EXPECT_EQ(kiv_test::countOf(log.error(), "no bar api"), 1);

    // barSource 0: no bar store proxy.
    ASSERT_TRUE(init(0, 0));
    EXPECT_TRUE(files()->getFileInterface({kStockA}, {interval(2, 1)}, "20240102").empty());
    EXPECT_EQ(kiv_test::countOf(log.error(), "unkown kbar proxy!"), 1);
}

TEST_F(FileManagerTest, BarStoreGroupsOneSourceEachAndABadRecordLeftOut) {
    // The bar slot is not open yet: the engine's bar store cannot be used.
    store_test::LogWatch refused;
    EXPECT_FALSE(init(0, 2));
    EXPECT_EQ(kiv_test::countOf(refused.error(), "rocks proxy init failed!"), 1);

    auto* stores = algo::KBarRocksManager::getInstance();
    // Opening the slot is what lets the later init with bar source 2 succeed; the same call failed
    // above.
    ASSERT_EQ(stores->open(algo::KBarRocksManager::kBarSlot, dir_ / "bars", tsb::RocksConfig()), 0);
    algo::KBarRocksProxy store(stores->getKBarStore(), true);
    for (const std::string& symbol : {kStockA, kStockB}) {
        // One record holds a symbol's bars for the day: three one-minute bars, stamped at minutes
        // 1 to 3 of the session.
        algo::KBarGroup group;
        group.key = symbol;
        group.timeSpan = 60;
        for (int minute = 1; minute <= 3; ++minute) {
            group.bars.push_back(store_test::bar(symbol, kDay, sessionMs(kDay, minute)));
        }
        ASSERT_EQ(store.saveBarGroup(kDay, group), 0);
    }
    // A record that uncompresses but does not decode (a 255-byte text with nothing after its
    // length): it is left out, the others still come.
    std::string garbage;
    ASSERT_TRUE(kiv::CompressUtil::lz4Compress("\x06\xff", 2, garbage));
    // Stored under the day and symbol in the one-minute table, the place a request for this symbol
    // reads from, so the bad record is found and not just missing.
    ASSERT_EQ(stores->getKBarStore()->set("20240102_600002.SH", garbage, algo::barTableName(algo::kBarKindMinute, 1)),
              0);

    ASSERT_TRUE(init(0, 2));
    store_test::LogWatch log;
    // The damaged symbol stands between the two good ones, so the result also shows that reading
    // goes on after it.
    const auto sources = files()->getFileInterface({kStockA, "600002.SH", kStockB}, {interval(2, 1)}, "20240102");
    EXPECT_EQ(kiv_test::countOf(log.error(), "bad bar group record left out|tradeDate=20240102"), 1);
    ASSERT_EQ(sources.size(), 2u);
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(sources[i]->getSymbol(), i == 0 ? kStockA : kStockB);
        EXPECT_FALSE(sources[i]->isTick());
        std::vector<int64_t> times;
        std::string line;
        int64_t t = 0;
        while (sources[i]->hasMore() && sources[i]->getLine(line, t)) times.push_back(t);
        // Reading to the end gives exactly the three saved bars in time order, so each group is
        // one source that yields its bars one by one.
        EXPECT_EQ(times, (std::vector<int64_t>{sessionMs(kDay, 1), sessionMs(kDay, 2), sessionMs(kDay, 3)}));
    }
}

}  // namespace
