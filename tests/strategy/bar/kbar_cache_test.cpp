// The current day's bar cache: merging bars and batches per symbol and bar length, writing
// bars back to the local bar tables, and cutting the day's frames at an end time.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/bar/bar_group.h"
#include "strategy/bar/kbar_data_proxy.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

// Initialising this global makes the registration call before main starts the tests; the pointer
// is never read.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using strategy_test::marketMs;
const std::string kStock = "600000.CS";
// Three trade days around the New Year holiday.
constexpr int32_t kBeforeHoliday = 20201231;
constexpr int32_t kAfterHoliday = 20210104;
constexpr int32_t kThirdDay = 20210105;

// Builds a bar whose time stop is the market time given and whose span is in seconds, 60 for a
// minute and 86400 for a day. The close serves as a label by which the tests tell bars apart; the
// other prices keep their defaults.
algo::KBar minuteBar(int32_t date, int32_t hour, int32_t minute, double close, int64_t span = 60) {
    algo::KBar bar;
    bar.symbol = kStock;
    bar.tradeDate = date;
    bar.timeStop = marketMs(date, hour, minute);
    bar.timeSpan = span;
    bar.close = close;
    return bar;
}

// A trade day's morning of one-minute bars, 09:31 to 11:30.
algo::KBarGroup morning(int32_t date) {
    algo::KBarGroup group;
    group.key = kStock;
    group.timeSpan = 60;
    // Counts minutes from 09:00 with an offset of 30: i = 1 gives 31 / 60 = 0 and 31, so 09:31; i
    // = 30 gives 10:00; i = 120 gives 150 / 60 = 2 and 30, so 11:30. The close equals i.
    for (int i = 1; i <= 120; ++i) group.bars.push_back(minuteBar(date, 9 + (30 + i) / 60, (30 + i) % 60, i));
    return group;
}

// Packs each group into one compressed buffer and puts its symbol at the same index of binBufKey.
// The two lists must stay equally long; the code tests below break that on purpose. The plain data
// list stays empty.
algo::KBarList compressedBatch(const std::vector<algo::KBarGroup>& groups) {
    algo::KBarList batch;
    batch.binType = algo::KBT_BIN_GROUP_COMPRESS;
    for (const algo::KBarGroup& group : groups) {
        std::string bin;
        EXPECT_TRUE(Tavrin::compressKBarGroup(group, bin));
        batch.binBuf.push_back(bin);
        batch.binBufKey.push_back(group.key);
    }
    return batch;
}

class KBarCacheTest : public ::testing::Test {
  protected:
    // Gives an empty list both for a key the cache does not have and for one without bars, so
    // tests that need the trade date call currentDayBars themselves.
    std::vector<algo::KBar> bars(int64_t span = 60) {
        Tavrin::KBarDataProxy::CurrentDayBarGroup group;
        if (!cache.currentDayBars(kStock, span, group)) return {};
        return group.group.bars;
    }
    std::vector<double> closes(int64_t span = 60) {
        std::vector<double> out;
        for (const algo::KBar& bar : bars(span)) out.push_back(bar.close);
        return out;
    }

    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    // Must stay below data, because members are initialised in the order of declaration and this
    // one reads data. What the cache writes to the local tables can be read back from data->bars.
    Tavrin::KBarDataProxy cache{data, data->bars};
};

TEST_F(KBarCacheTest, SingleBarsAppendOverwriteAndRefuseEarlierOnes) {
    strategy_test::LogWatch log;
    struct Step {
        algo::KBar bar;
        bool final;
        std::vector<double> closes;
    };
    // The steps build on one another. In the fourth, 09:33 takes the place of 09:32 because the
    // bar stored last was not final, so {1, 3} becomes {1, 4} and not {1, 3, 4}.
    const std::vector<Step> steps = {
        {minuteBar(kAfterHoliday, 9, 31, 1), true, {1}},
        {minuteBar(kAfterHoliday, 9, 32, 2), true, {1, 2}},
        {minuteBar(kAfterHoliday, 9, 32, 3), false, {1, 3}},  // same time stop: overwritten
        {minuteBar(kAfterHoliday, 9, 33, 4), true, {1, 4}},   // after a non-final bar: overwrites
        {minuteBar(kAfterHoliday, 9, 34, 5), true, {1, 4, 5}},
        {minuteBar(kAfterHoliday, 9, 31, 6), true, {1, 4, 5}},  // earlier: refused
    };
    for (const Step& step : steps) {
        cache.refreshCurrentDayBar(step.bar, step.final);
        EXPECT_EQ(closes(), step.closes) << step.bar.timeStop;
    }
    // Only the last step is refused and logged. Overwriting an equal time stop is no error.
    EXPECT_EQ(log.logicCount("error bar timestamp!barlast="), 1);
    EXPECT_EQ(cache.currentDayBarKeys(), 1u);
}

TEST_F(KBarCacheTest, DailyBarsKeepTheLatestAndANewTradeDateRestartsTheKey) {
    strategy_test::LogWatch log;
    cache.refreshCurrentDayBar(minuteBar(kAfterHoliday, 15, 0, 1, 86400), true);
    // A daily key holds one bar and the latest arrival wins, even with a time stop of 10:00 after
    // one of 15:00. A minute bar that went back in time like this would be refused.
    cache.refreshCurrentDayBar(minuteBar(kAfterHoliday, 10, 0, 2, 86400), true);  // even earlier
    EXPECT_EQ(closes(86400), std::vector<double>{2});

    cache.refreshCurrentDayBar(minuteBar(kAfterHoliday, 9, 31, 1), true);
    cache.refreshCurrentDayBar(minuteBar(kAfterHoliday, 9, 32, 2), true);
    // A bar of another trade date drops the two bars of 20210104 before it is stored, so one bar
    // remains and not three.
    cache.refreshCurrentDayBar(minuteBar(kThirdDay, 9, 31, 7), true);
    EXPECT_EQ(closes(), std::vector<double>{7});
    Tavrin::KBarDataProxy::CurrentDayBarGroup group;
    ASSERT_TRUE(cache.currentDayBars(kStock, 60, group));
    EXPECT_EQ(group.tradeDate, kThirdDay);
    // The key joins the symbol and the span in seconds, so the daily bars under 86400 are a
    // separate entry and are not restarted here.
    EXPECT_EQ(log.logicCount("tradedate change!barKey :600000.CS_60|last tradedate=20210104|bar tradedate=20210105"),
              1);
    cache.clearCurrentDayBars();
    EXPECT_EQ(cache.currentDayBarKeys(), 0u);
}

TEST_F(KBarCacheTest, BatchesOfThreeDaysMergeIntoTheDayOfTheirLastGroup) {
    const algo::KBarList batch = compressedBatch({morning(kBeforeHoliday), morning(kAfterHoliday)});
    // The batch carries 240 bars of two days. The second group has a newer trade date and restarts
    // the key, which leaves the 120 bars of 20210104.
    EXPECT_EQ(cache.saveBarList(kAfterHoliday, 2, 1, batch, true), 0);
    EXPECT_EQ(bars().size(), 120u);
    EXPECT_EQ(bars().front().tradeDate, kAfterHoliday);
    EXPECT_EQ(cache.saveBarList(kThirdDay, 2, 1, compressedBatch({morning(kThirdDay)}), true), 0);
    EXPECT_EQ(bars().size(), 120u);
    EXPECT_EQ(bars().back().timeStop, marketMs(kThirdDay, 11, 30));
}

TEST_F(KBarCacheTest, BatchCodes) {
    algo::KBarList dataOnly;
    dataOnly.binType = algo::KBT_BIN_GROUP_COMPRESS;
    dataOnly.data.push_back(minuteBar(kAfterHoliday, 9, 31, 1));
    // Two buffers are left with one key, so the lists no longer pair up.
    algo::KBarList unmatched = compressedBatch({morning(kAfterHoliday), morning(kThirdDay)});
    unmatched.binBufKey.pop_back();
    // Only the type label changes; the buffer stays compressed. The case therefore shows that the
    // label chooses the branch.
    algo::KBarList grouped = compressedBatch({morning(kAfterHoliday)});
    grouped.binType = algo::KBT_BIN_GROUP;
    // The first group stays readable, so the failure comes after 120 bars were cached: code 11
    // does not mean that the cache is unchanged.
    algo::KBarList corrupt = compressedBatch({morning(kAfterHoliday), morning(kThirdDay)});
    corrupt.binBuf[1] = "";

    struct Case {
        const char* name;
        algo::KBarList batch;
        int barType;
        bool onlyToCache;
        int code;
        size_t barsCached;
        const char* line;
    };
    // Code 0 does not prove that bars were stored. The compressed tick batch and the batch with
    // bars only in data both answer 0 and leave nothing in the cache, the first with a log line.
    const std::vector<Case> cases = {
        {"empty", algo::KBarList(), 2, true, 0, 0, ""},
        {"empty, not for the cache", algo::KBarList(), 2, false, 0, 0, ""},
        {"tick, compressed", compressedBatch({morning(kAfterHoliday)}), 4, true, 0, 0, "save bargroupbin failed!"},
        {"tick, grouped", grouped, 4, true, 9, 0, "unknown!tradeDate=20210104|binType=2|barType=4|interval=1"},
        {"grouped for the cache", grouped, 2, true, 9, 0, "unknown!tradeDate="},
        {"keys short of buffers", unmatched, 2, true, 11, 0, "binBuf not match!binBuf size=2|binBufKey size=1"},
        {"bars only in data", dataOnly, 2, true, 0, 0, ""},
        {"second group corrupt", corrupt, 2, true, 11, 120, "kbar proxy uncompree failed!symbol=600000.CS"},
    };
    for (const Case& c : cases) {
        // Each case gets its own cache, so the bars of one cannot count for the next.
        Tavrin::KBarDataProxy fresh(data, data->bars);
        strategy_test::LogWatch log;
        EXPECT_EQ(fresh.saveBarList(kAfterHoliday, c.barType, 1, c.batch, c.onlyToCache), c.code) << c.name;
        Tavrin::KBarDataProxy::CurrentDayBarGroup group;
        // The result is ignored on purpose: for a key that does not exist the group stays empty
        // and its size of 0 is what the case expects.
        fresh.currentDayBars(kStock, 60, group);
        EXPECT_EQ(group.group.bars.size(), c.barsCached) << c.name;
        if (*c.line != '\0') {
            EXPECT_EQ(log.logicCount(c.line), 1) << c.name;
        }
    }
}

TEST_F(KBarCacheTest, LostBarsGoToTheLocalBarTablesOfTheirMarket) {
    algo::KBarList dataOnly;
    dataOnly.data.push_back(minuteBar(kAfterHoliday, 9, 31, 1));
    algo::KBarList unmatched = compressedBatch({morning(kAfterHoliday)});
    unmatched.binBufKey.clear();
    // An empty batch has a code of its own, 15, unlike in saveBarList, where it answers 0. None of
    // these three calls may write to the tables.
    EXPECT_EQ(cache.saveTradingLostBars(algo::KBarList(), false), 15);
    EXPECT_EQ(cache.saveTradingLostBars(dataOnly, false), 0);
    EXPECT_EQ(cache.saveTradingLostBars(unmatched, false), 11);
    EXPECT_TRUE(data->bars->saved().empty());

    algo::KBarList batch = compressedBatch({morning(kAfterHoliday)});
    batch.binType = algo::KBT_NOT_BIN;  // whatever the type says
    EXPECT_EQ(cache.saveTradingLostBars(batch, false), 0);
    const auto saved = data->bars->saved();
    // One morning gives 120 separate writes of one bar each, not one write of 120 bars.
    ASSERT_EQ(saved.size(), 120u);
    // The table name is made of the bar length and the market of the symbol: a 60 second bar of
    // 600000.CS goes to BAR_MIN_1_CS, the daily bar below to BAR_DAY_1_CS.
    EXPECT_EQ(saved.front().table, "BAR_MIN_1_CS");
    EXPECT_EQ(saved.front().kind, 2u);
    EXPECT_EQ(saved.front().count, 1u);
    EXPECT_EQ(saved.back().bar.timeStop, marketMs(kAfterHoliday, 11, 30));

    EXPECT_EQ(cache.saveBar(minuteBar(kAfterHoliday, 15, 0, 1, 86400), true), 0);
    EXPECT_EQ(data->bars->saved().back().table, "BAR_DAY_1_CS");
    EXPECT_EQ(data->bars->saved().back().kind, 0u);
    // The refused group writes log and answer 0.
    EXPECT_EQ(cache.saveBarGroupOriBin(kAfterHoliday, kStock, 2, 1, batch.binBuf[0]), 0);
    EXPECT_EQ(cache.saveBarGroup(kAfterHoliday, morning(kAfterHoliday)), 0);
    // Nothing in this test went into the current day's cache; the local tables and the cache are
    // filled separately.
    EXPECT_EQ(cache.currentDayBarKeys(), 0u);
}

// Adds the day's frames for two symbols at 60 seconds, built from the time stops of one morning.
// The frames begin with their time stops and no values, so a test decides how far the day has
// come.
class CurrentCacheFrameTest : public KBarCacheTest {
  protected:
    void SetUp() override {
        // Pairs of trade date and time stop, ascending from 09:31. Index n is the stop of minute n
        // + 1, so stops[59] is 10:30.
        for (int i = 1; i <= 120; ++i) stops.emplace_back(kAfterHoliday, marketMs(kAfterHoliday, 9 + (30 + i) / 60, (30 + i) % 60));
        ASSERT_TRUE(cache.createCurrentDayFrames({kStock, "000001.CS"}, {{60, stops}}));
    }
    Tavrin::DayTimeStops stops;
};

TEST_F(CurrentCacheFrameTest, SymbolFramesCutAtTheEndTime) {
    struct Case {
        int64_t endMs;
        uint32_t rows;
        bool empty;
    };
    // The row count is the number of time stops up to the end time: 1 at 09:31 and 60 half a
    // minute after 10:30. This holds only while a later time stop exists; at 11:30 the answer is
    // no frame and 0 rows.
    const std::vector<Case> cases = {
        {stops.front().second, 1, false},
        {stops[59].second + 30000, 60, false},  // between two time stops
        {stops.back().second, 0, true},         // no later time stop: not today's
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so the test sees that the call writes the count even
        // when it returns no frames.
        uint32_t rows = 99;
        const Tavrin::FrameMap frames = cache.getCurrentCacheDF(kStock, 60, c.endMs, rows);
        EXPECT_EQ(rows, c.rows) << c.endMs;
        EXPECT_EQ(frames.empty(), c.empty) << c.endMs;
        if (c.empty) continue;
        // No values written yet: the whole frame of time stops comes back, as a copy.
        auto& frame = *frames.at(kStock);
        EXPECT_EQ(frame.get_int_column("time_stop").size(), 120u);
        EXPECT_EQ(frame.get_columns().size(), 13u);
    }

    // With the day's values written up to 10:00, the cut holds those rows.
    ASSERT_TRUE(cache.updateCurrentDayFrame(60, kStock, [](Tavrin::DataTableField& frame) {
        // Writes the closes 0 to 29 for the first thirty time stops; the column's length now marks
        // how far the day is filled.
        for (int i = 0; i < 30; ++i) frame.add_double_value("close", i);
    }));
    uint32_t rows = 0;
    const Tavrin::FrameMap cut = cache.getCurrentCacheDF(kStock, 60, stops[59].second, rows);
    // The count still goes by the clock, 60 stops up to 10:30, while the frame returned has only
    // the 30 rows with values. The two numbers are independent and a caller must not take one for
    // the other.
    EXPECT_EQ(rows, 60u);
    EXPECT_EQ(cut.at(kStock)->get_int_column("time_stop").size(), 30u);
    EXPECT_EQ(cut.at(kStock)->get_double_column("close").back(), 29);
    // stops[10] is 09:41 and allows 11 rows. The frame already has 30 values, so the read throws
    // and does not hand out later ones.
    EXPECT_THROW(cache.getCurrentCacheDF(kStock, 60, stops[10].second, rows), std::runtime_error);  // 30 > 11
}

TEST_F(CurrentCacheFrameTest, FailuresOfBothReads) {
    auto message = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("none");
    };
    uint32_t rows = 7;
    EXPECT_EQ(message([&] { cache.getCurrentCacheDF(kStock, 300, stops[1].second, rows); }),
              "the timeSpan bar is not pushed!!!");
    // The count was 7 before the call, so it is reset even when the read throws.
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(message([&] { cache.getCurrentCacheDF("600004.CS", 60, stops[1].second, rows); }),
              "create the column not has the symbol!!!");
    // One millisecond before 09:31 no bar of the day is complete, so there is nothing to cut.
    EXPECT_EQ(message([&] { cache.getCurrentCacheDF(kStock, 60, stops[0].second - 1, rows); }),
              "the endTimeMs:is smaller than the first bar timstop of the current day!!!");

    testing::internal::CaptureStdout();
    // The braces choose the overload for several symbols and fields. For a span that was never set
    // up it prints a notice and returns an empty map, where the single-symbol read throws.
    EXPECT_TRUE(cache.getCurrentCacheDF({kStock}, 300, stops[1].second, rows, {"close"}).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[31mthe time span bar is not required!!!\n\n\033[37m");
    // The day's frames are symbol frames: the field read finds no "close" frame.
    EXPECT_EQ(message([&] { cache.getCurrentCacheDF({kStock}, 60, stops[1].second, rows, {"close"}); }),
              "create the column not has close");

    // Field frames of the day: every frame is filled to the day's end, so a cut refuses them.
    const Tavrin::FrameMap fields = cache.createFieldFrames({kStock}, stops);
    // Here the map is keyed by field with one column per symbol, the reverse of the day's own
    // frames, which are keyed by symbol with one column per field.
    EXPECT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields.at("close")->get_columns(), (std::vector<std::string>{"trade_date", "time_stop", kStock}));
    // Clearing removes the span as well, so the next read fails as if no bar of that length had
    // ever come in.
    cache.clearCurrentDayFrames(kAfterHoliday);
    EXPECT_EQ(message([&] { cache.getCurrentCacheDF(kStock, 60, stops[1].second, rows); }),
              "the timeSpan bar is not pushed!!!");
    EXPECT_FALSE(cache.createCurrentDayFrames({kStock}, {}));
    // This map is not empty by its own empty(): it has one entry, whose frame is null. A caller
    // must check the pointer before using it.
    const Tavrin::FrameMap empty = cache.emptyFrameMap();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.begin()->first, "");
    EXPECT_EQ(empty.begin()->second, nullptr);
}

}  // namespace
