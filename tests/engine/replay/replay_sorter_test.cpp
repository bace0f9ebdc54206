// The sorter's three passes, its grouping and its trading-time filter, over sources in memory.
#include <gtest/gtest.h>

#include "engine/replay/replay_sorter.h"
#include "replay_test_util.h"
#include "store_test_util.h"
#include "tavrin/time_util.h"

namespace {

using replay_test::MemorySource;
using replay_test::RecordingSender;
using Seen = std::vector<std::string>;

constexpr int32_t kDay = 20240102;

int64_t at(int hour, int minute, int second = 0) { return store_test::at(kDay, hour, minute, second); }

algo::BarInterval interval(int32_t barType, std::map<std::string, std::string> ranges = {}) {
    algo::BarInterval out;
    out.barType = barType;
    out.interval = 1;
    out.timeRanges = std::move(ranges);
    return out;
}

const std::map<std::string, std::string> kStockSections = {{"09:30", "11:30"}, {"13:00", "15:00"}};

std::shared_ptr<MemorySource> raw(const std::string& symbol,
                                  std::vector<std::pair<std::string, int64_t>> records) {
    return std::make_shared<MemorySource>(symbol, std::move(records), true);
}

Seen run(const algo::FileInterfaceList& sources, const algo::BarInterval& bi, int* count = nullptr,
         int refuseAfter = -1) {
    auto sender = std::make_shared<RecordingSender>();
    sender->refuseAfter = refuseAfter;
    algo::ReplaySorter sorter(sources, sender, bi);
    const int n = sorter.mergeSortbyString();
    if (count) *count = n;
    return sender->seen;
}

TEST(ReplaySorter, TickMergeOrderAndGroups) {
    struct Case {
        const char* what;
        algo::FileInterfaceList sources;
        std::map<std::string, std::string> sections;
        Seen expected;
    };
    const Case cases[] = {
        {"ties go to the lower index, all its records first",
         {raw("A", {{"a1", at(9, 30)}, {"a2", at(9, 30)}}), raw("B", {{"b1", at(9, 30)}})},
         {},
         {"Qa1@093000", "Qa2@093000", "Qb1@093000", "E@093000"}},
        {"times 1, 1, 2",
         {raw("A", {{"a1", at(10, 0)}, {"a2", at(10, 0)}, {"a3", at(10, 1)}})},
         {},
         {"Qa1@100000", "Qa2@100000", "E@100000", "Qa3@100100", "E@100100"}},
        {"a filtered tick does not split a group",
         {raw("A", {{"a1", at(12, 0)}, {"a2", at(12, 0)}}), raw("B", {{"b1", at(12, 0)}})},
         kStockSections,
         {"Qa1@120000", "Qb1@120000", "E@120000"}},
        {"the first record of a symbol passes, its next one outside is dropped",
         {raw("A", {{"a1", at(9, 25)}, {"a2", at(9, 26)}, {"a3", at(10, 45)}})},
         kStockSections,
         {"Qa1@092500", "E@092500", "Qa3@104500", "E@104500"}},
        {"no sources", {}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.sources, interval(4, c.sections)), c.expected) << c.what;

    // A refusing sender stops the merge; the open group is still closed.
    int count = 0;
    EXPECT_EQ(run({raw("A", {{"a1", at(10, 0)}, {"a2", at(10, 0)}, {"a3", at(10, 1)}})}, interval(4), &count, 1),
              (Seen{"Qa1@100000", "Qa2@100000", "E@100000"}));
    EXPECT_EQ(count, 1);
}

TEST(ReplaySorter, BarRoundsAndDailyPass) {
    int count = 0;
    EXPECT_EQ(run({MemorySource::quotes("A", {at(9, 31)}), MemorySource::quotes("B", {at(9, 31)}),
                   MemorySource::quotes("C", {at(9, 32)})},
                  interval(2), &count),
              (Seen{"QA@093100", "QB@093100", "E@093100", "QC@093200", "E@093200"}));
    EXPECT_EQ(count, 3);
    // Two records of one source at one time fall into two rounds.
    EXPECT_EQ(run({MemorySource::quotes("A", {at(9, 31), at(9, 31)})}, interval(2)),
              (Seen{"QA@093100", "E@093100", "QA@093100", "E@093100"}));
    EXPECT_EQ(run({}, interval(2), &count), Seen{});
    EXPECT_EQ(count, 0);

    store_test::LogWatch log;
    auto failing = raw("B", {{"b", at(15, 0)}});
    failing->failOnce(0);
    EXPECT_EQ(run({raw("A", {{"a", at(15, 0)}}), failing, raw("C", {{"c", at(14, 0)}})}, interval(0), &count),
              (Seen{"Qa@150000", "Qc@140000", "E@140000"}));  // the last record's time, not the largest
    EXPECT_EQ(count, 2);
    EXPECT_EQ(kiv_test::countOf(log.error(), "get replay line failed!"), 1);
    EXPECT_EQ(run({}, interval(0)), Seen{});
}

// A source whose store cannot be read ends every pass at once, with no group end after what was
// handed before it, and the sorter names it; a source that is merely done does not.
TEST(ReplaySorter, AnUnreadableStoreEndsThePassWithoutAGroupEnd) {
    const auto unreadable = [](std::shared_ptr<MemorySource> source, size_t at) {
        source->unreadableFrom(at, "table=T|Corruption: block checksum mismatch");
        return source;
    };
    struct Case {
        const char* name;
        int32_t barType;
        size_t failAt;  // the record of B from which its store cannot be read
        Seen seen;
    };
    const Case cases[] = {
        {"ticks, at the start", 4, 0, Seen{}},
        // B's second record is read (ahead) as its first is merged: the pass ends there.
        {"ticks, midway", 4, 1, Seen{"Qa@093100"}},
        {"bar rounds, at the start", 2, 0, Seen{}},
        {"bar rounds, midway", 2, 1, Seen{"QA@093100", "QB@093100"}},
        {"daily bars", 0, 0, Seen{"Qa@093100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<MemorySource> a = c.barType == 2 ? MemorySource::quotes("A", {at(9, 31), at(9, 32), at(9, 33)})
                                                         : raw("A", {{"a", at(9, 31)}, {"a", at(9, 32)}, {"a", at(9, 33)}});
        std::shared_ptr<MemorySource> b = c.barType == 2 ? MemorySource::quotes("B", {at(9, 31), at(9, 32), at(9, 33)})
                                                         : raw("B", {{"b", at(9, 31)}, {"b", at(9, 32)}, {"b", at(9, 33)}});
        unreadable(b, c.failAt);
        auto sender = std::make_shared<RecordingSender>();
        algo::ReplaySorter sorter({a, b}, sender, interval(c.barType));
        sorter.mergeSortbyString();
        EXPECT_EQ(sender->seen, c.seen);
        EXPECT_EQ(sorter.readFailure(), "symbol=B|table=T|Corruption: block checksum mismatch");
    }
    // Sources that are only done leave no failure.
    auto sender = std::make_shared<RecordingSender>();
    algo::ReplaySorter sorter({MemorySource::quotes("A", {at(9, 31)})}, sender, interval(2));
    sorter.mergeSortbyString();
    EXPECT_EQ(sorter.readFailure(), "");
}

TEST(ReplaySorter, TradingSections) {
    store_test::LogWatch log;
    algo::ReplaySorter sorter({}, std::make_shared<RecordingSender>(),
                              interval(2, {{"9:30", "11:30"}, {"0930", "10:00"}, {"13:00", "15:00"}}));
    EXPECT_EQ(log.logicCount("time format is error:  0930"), 1);
    EXPECT_EQ(kiv_test::countOf(log.error(), "time format is error:  0930"), 1);
    struct Case {
        int64_t time;
        bool inside;
    } const cases[] = {
        {at(10, 45), true},  {at(11, 30, 59), true}, {at(13, 0), true},     {at(14, 59, 59), true},
        {at(11, 31), false}, {at(12, 0), false},     {at(9, 29, 59), false}, {at(15, 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorter.isInTradingSection(c.time), c.inside) << Tavrin::TimeUtil::ms_to_time_string(c.time);
    }
    // The hour and minute of the record's market time, as its HHMMSS text gives them, all day.
    auto byText = [](int64_t t) {
        const std::string hhmmss = Tavrin::TimeUtil::get_time_from_ms(t);
        const int hm = std::stoi(hhmmss.substr(0, 2)) * 100 + std::stoi(hhmmss.substr(2, 2));
        return (hm >= 930 && hm <= 1130) || (hm >= 1300 && hm <= 1500);
    };
    for (int64_t t = at(0, 0); t < at(0, 0) + 86400000; t += 7001) {
        ASSERT_EQ(sorter.isInTradingSection(t), byText(t)) << Tavrin::TimeUtil::ms_to_time_string(t);
    }
    // The first record of each symbol passes; a symbol's later ones are filtered.
    EXPECT_TRUE(sorter.checkReplayTime("A", at(9, 25)));
    EXPECT_FALSE(sorter.checkReplayTime("A", at(9, 26)));
    EXPECT_TRUE(sorter.checkReplayTime("B", at(20, 0)));
}

}  // namespace
