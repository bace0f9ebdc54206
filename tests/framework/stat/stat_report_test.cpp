/*
 * Drives StatReport through its public calls and judges it by what reaches a capturing sink, what
 * it leaves in the caller's objects and which lines it adds to the framework log. Tables take one
 * of two routes: straight into reportMicMsg, which empties them, or through report into the queue
 * of a network thread, from where a reportCycle call made by the test gathers and sends them. The
 * log file is shared by the tests of the program, so exact checks compare counts from before and
 * after the act, and looser ones ask for at least one line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/stat/stat_test_util.h"

namespace {

using kiv::simpleText;
using kiv::StatMicMsg;
using kiv::StatMicMsgBody;
using kiv::StatMicMsgHead;
using kiv::StatReport;
using kiv_test::CapturingStatSink;
using kiv_test::countOf;
using kiv_test::frameworkLog;

// Only the two names vary, so equal arguments describe the same call and tables built from them
// share one key.
StatMicMsgHead headOf(const std::string& callerName, const std::string& interfaceName) {
    StatMicMsgHead head;
    head.callerName = callerName;
    head.calleeName = "algo.KBarServer";
    head.interfaceName = interfaceName;
    head.calleeIp = "127.0.0.1";
    head.calleePort = 9000;
    return head;
}

// Builds a fresh table per call because report takes the unique_ptr itself, which leaves nothing
// to hand over twice.
std::unique_ptr<StatMicMsg> tableOf(const StatMicMsgHead& head, const StatMicMsgBody& body) {
    auto table = std::make_unique<StatMicMsg>();
    table->emplace(head, body);
    return table;
}

TEST(StatReportTest, ConstructingDoesNotReseedTheProgramsRand) {
    std::srand(12345);
    // The first number after seeding with 12345. Seeding again restarts the sequence, so the same
    // number is due next unless the constructor calls srand or rand in between.
    int expected = std::rand();
    std::srand(12345);
    { StatReport report(2); }
    EXPECT_EQ(std::rand(), expected);
}

TEST(StatReportTest, SetDivisionNeedsThreePiecesWithoutLeadingStars) {
    const std::string before = frameworkLog();
    struct Case {
        const char* division;
        bool valid;
    };
    // A star passes only as the last piece. The empty piece in "a..b.c" is skipped, which leaves
    // three, while "a.b" yields just two.
    const Case cases[] = {{"a.b.c", true}, {"*.b.c", false}, {"a.*.c", false},
                          {"a.b.*", true}, {"a..b.c", true}, {"a.b", false}};
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        EXPECT_EQ(StatReport::divison2SetInfo(c.division, pieces), c.valid) << c.division;
    }
    std::vector<std::string> pieces;
    StatReport::divison2SetInfo("a..b.c", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
    const std::string after = frameworkLog();
    // Three of the six divisions are refused, which accounts for three lines; the accepted ones,
    // including the repeated "a..b.c", add none.
    EXPECT_EQ(countOf(after, "kiv::StatReport::divison2SetInfo:") -
                  countOf(before, "kiv::StatReport::divison2SetInfo:"),
              3);
    // The newline in the pattern pins the end of the message: nothing follows the name, not even a
    // closing bracket.
    EXPECT_EQ(countOf(after, "|bad set name [a.b\n") - countOf(before, "|bad set name [a.b\n"), 1);
}

TEST(StatReportTest, TrimAndLimitDropsOuterCarriageReturnsAndTabs) {
    // Trimming stops at the first character that is neither a carriage return nor a tab, so the
    // spaces around the word survive.
    EXPECT_EQ(StatReport::trimAndLimit("\t\r module \r\t", 127), " module ");
    EXPECT_EQ(StatReport::trimAndLimit("abcdef", 4), "abcd");
}

// Tests of a configured reporter, whose report thread runs.
class StatReportThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Points the logger at the test's file before configure gets a chance to log.
        kiv_test::frameworkLogFile();
        report.configure(sink, nullptr, "tavrin_test", "", 60000, 1400, 5000);
    }

    // Declared before report, so the reporter is destroyed first, while the fixture still holds
    // the sink.
    std::shared_ptr<CapturingStatSink> sink = std::make_shared<CapturingStatSink>();
    // Two network threads, which makes 0 and 1 usable as the first argument of report.
    StatReport report{2};
};

TEST_F(StatReportThreadTest, ResponseTimeCountsInTheFirstBucketAboveIt) {
    const std::vector<int32_t> bounds = {5, 10, 50, 100, 200, 500, 1000, 2000, 3000};
    struct Case {
        int32_t elapsed;
        std::optional<int32_t> bucket;
    };
    // A bound is exclusive: 4 counts under 5, but 5 already counts under 10. From 3000 on no bound
    // lies above the time, so no bucket rises.
    const Case cases[] = {{0, 5},
                          {4, 5},
                          {5, 10},
                          {9, 10},
                          {10, 50},
                          {2999, 3000},
                          {3000, std::nullopt},
                          {60000, std::nullopt}};
    for (const Case& c : cases) {
        StatMicMsgBody body;
        report.addTimePoint(c.elapsed, body);
        // The size is checked first because operator[] below would insert a missing bound as zero
        // and hide its absence. Even 3000, which counts nowhere, must create the nine buckets.
        ASSERT_EQ(body.timeBuckets.size(), bounds.size()) << c.elapsed;
        for (int32_t bound : bounds) {
            // An empty optional equals no bound, so for 3000 and 60000 this expects zero in each
            // bucket.
            EXPECT_EQ(body.timeBuckets[bound], c.bucket == bound ? 1 : 0)
                << c.elapsed << " in " << bound;
        }
    }

    // A body that already has buckets is not filled up to nine: 3000 adds nothing and 60 creates
    // just the bucket for 100.
    StatMicMsgBody partial;
    partial.timeBuckets = {{10, 1}};
    report.addTimePoint(3000, partial);
    report.addTimePoint(60, partial);
    EXPECT_EQ(partial.timeBuckets, (std::map<int32_t, int32_t>{{10, 1}, {100, 1}}));
}

TEST_F(StatReportThreadTest, ConfigureHoldsSettingsWithinTheirLimits) {
    struct Case {
        int32_t interval, size, timeout;
        int32_t storedInterval, storedSize, storedTimeout;
    };
    // Intervals of 5000 and -1 rise to 10000, and timeouts of 100 and -1 rise to 5000. A size
    // outside its range becomes 1400 on either side, not the nearest limit: 499 turns into 1400
    // while 500 is kept.
    const Case cases[] = {{5000, 1500, 100, 10000, 1400, 5000},
                          {60000, 499, 5000, 60000, 1400, 5000},
                          {20000, 800, 7000, 20000, 800, 7000},
                          {-1, 500, -1, 10000, 500, 5000}};
    for (const Case& c : cases) {
        report.configure(sink, nullptr, "\tmodule\r", "a.b.c", c.interval, c.size, c.timeout);
        EXPECT_EQ(report.getReportInterval(), c.storedInterval);
        EXPECT_EQ(report.getMaxReportSize(), c.storedSize);
        EXPECT_EQ(report.getReportTimeout(), c.storedTimeout);
    }
    EXPECT_EQ(report.getModuleName(), "module");
    EXPECT_EQ(report.getSetInfo(), (std::vector<std::string>{"a", "b", "c"}));
    report.configure(sink, nullptr, std::string(200, 'm'), "*.b.c", 60000, 1400, 5000);
    EXPECT_EQ(report.getModuleName(), std::string(127, 'm'));
    // A refused division does not keep the earlier a, b, c: the three pieces become empty.
    EXPECT_EQ(report.getSetInfo(), (std::vector<std::string>{"", "", ""}));
}

TEST_F(StatReportThreadTest, TableIsSentInBatchesWithinTheSizeLimit) {
    // Each entry is estimated at 499 + 1 + 100 = 600: two fit in 1400, the third does not.
    StatMicMsg table;
    for (const char* operation : {"a", "b", "c"}) {
        StatMicMsgHead head = headOf(std::string(499, 'c'), operation);
        // The callee name would add to the estimate, which is meant to come from the 499-character
        // caller and the one-letter operation.
        head.calleeName.clear();
        table[head].successCount = 1;
    }
    EXPECT_EQ(report.reportMicMsg(table, false), 0);
    EXPECT_TRUE(table.empty());

    std::vector<CapturingStatSink::Call> calls = sink->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].batch.size(), 2u);
    EXPECT_EQ(calls[1].batch.size(), 1u);
    // The table is an ordered map and is sent in key order, so the entry left for the second batch
    // is "c".
    EXPECT_EQ(calls[1].batch.begin()->first.interfaceName, "c");
    EXPECT_FALSE(calls[0].fromClient);
    EXPECT_EQ(calls[0].timeoutMs, 5000);
    std::string log = frameworkLog();
    EXPECT_GE(countOf(log, "[StatReport::reportMicMsg send size:2]\n"), 1);
    EXPECT_GE(countOf(log, "[StatReport::reportMicMsg send size:1]\n"), 1);
}

TEST_F(StatReportThreadTest, WithoutASinkBatchesAreDroppedAfterTheGetSizeLine) {
    report.configure(nullptr, nullptr, "tavrin_test", "", 60000, 1400, 5000);
    StatMicMsg table;
    table[headOf("no-sink-caller", "getBars")].successCount = 1;
    // Counts are taken after configure and just before the call, so only the lines of this one
    // report can change them.
    int sendLines = countOf(frameworkLog(), "reportMicMsg send size:");
    int getLines = countOf(frameworkLog(), "[StatReport::reportMicMsg get size:1]");
    EXPECT_EQ(report.reportMicMsg(table, true), 0);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(countOf(frameworkLog(), "reportMicMsg send size:"), sendLines);
    EXPECT_EQ(countOf(frameworkLog(), "[StatReport::reportMicMsg get size:1]"), getLines + 1);
}

TEST_F(StatReportThreadTest, DisplayLineShowsHeadAndBodyInSimpleText) {
    StatMicMsgBody body;
    body.successCount = 1;
    body.totalTime = body.maxTime = body.minTime = 7;
    report.addTimePoint(7, body);
    // The 9 before the brace is the number of buckets, each written as bound and count; the time 7
    // falls under 10.
    EXPECT_EQ(simpleText(body),
              "1|0|0|9{5|0,10|1,50|0,100|0,200|0,500|0,1000|0,2000|0,3000|0}|7|7|7");

    StatMicMsgHead head = headOf("display-caller", "getBars");
    head.calleeSetName = "s";
    // Empty text fields still take their place, which is why bars stand side by side.
    EXPECT_EQ(simpleText(head), "display-caller|algo.KBarServer|getBars||127.0.0.1|9000|0|s|||");
    StatMicMsg table{{head, body}};
    const std::string line =
        "[StatReport::reportMicMsg display:" + simpleText(head) + "  " + simpleText(body) + "\n";
    int before = countOf(frameworkLog(), line);
    report.reportMicMsg(table, true);
    EXPECT_EQ(countOf(frameworkLog(), line), before + 1);
}

TEST_F(StatReportThreadTest, CycleMergesTheTablesOfTheNetworkThreads) {
    StatMicMsgHead head = headOf("merge-caller", "getBars");
    StatMicMsgBody first;
    first.successCount = 1;
    first.totalTime = 7;
    first.maxTime = 7;
    first.minTime = 0;
    first.timeBuckets = {{10, 1}};
    StatMicMsgBody second;
    second.successCount = 2;
    second.timeoutCount = 1;
    second.totalTime = 12;
    second.maxTime = 9;
    second.minTime = 3;
    second.timeBuckets = {{10, 1}, {50, 1}};
    // The tables go in under different thread indexes, and the single cycle below has to drain
    // both and merge them before sending.
    report.report(0, tableOf(head, first));
    report.report(1, tableOf(head, second));
    report.reportCycle(0);

    std::vector<CapturingStatSink::Call> calls = sink->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].batch.count(head), 1u);
    // Counts, total times and buckets add up (7 + 12 = 19, and 1 + 1 under 10), while the maximum
    // is the larger of 7 and 9. The minimum is the smaller of 0 and 3, so a zero counts as a real
    // time and not as unset.
    const StatMicMsgBody& merged = calls[0].batch.at(head);
    EXPECT_EQ(merged.successCount, 3);
    EXPECT_EQ(merged.timeoutCount, 1);
    EXPECT_EQ(merged.totalTime, 19);
    EXPECT_EQ(merged.maxTime, 9);
    EXPECT_EQ(merged.minTime, 0);
    EXPECT_EQ(merged.timeBuckets, (std::map<int32_t, int32_t>{{10, 2}, {50, 1}}));
    EXPECT_TRUE(calls[0].fromClient);
}

TEST_F(StatReportThreadTest, SamplesGoToTheStatisticsSink) {
    for (int i = 0; i < 3; ++i) {
        kiv::StatSampleMsg sample;
        sample.text1 = std::string(599, 'x');  // estimated at 700: two fit in 1400
        sample.text2 = std::to_string(i);
        report.addSample(sample);
    }
    EXPECT_EQ(report.reportSampleMsg(), 0);
    // Three samples of 700 make 2100, over the 1400 limit, so the third travels alone.
    EXPECT_EQ(sink->sampleBatches(), (std::vector<std::size_t>{2, 1}));
    EXPECT_GE(countOf(frameworkLog(), "[StatReport::reportSampleMsg send size:2]"), 1);
    EXPECT_GE(countOf(frameworkLog(), "[KIV][StatReport::reportSampleMsg send size:1]"), 1);
}

TEST(StatReportQueueTest, FullQueueDropsTheNewestTable) {
    std::string before = frameworkLog();
    auto sink = std::make_shared<CapturingStatSink>();
    StatReport report(1);
    report.configure(sink, nullptr, "tavrin_test", "", 60000, 1400, 5000);
    StatMicMsgBody body;
    body.successCount = 1;
    // One table more than the queue holds: the first 10000 stay and the last is dropped with a
    // single log line.
    for (int i = 0; i < 10001; ++i)
        report.report(0, tableOf(headOf("full-caller", "getBars"), body));
    EXPECT_EQ(countOf(frameworkLog(), "[StatReport::report] queue full]\n") -
                  countOf(before, "[StatReport::report] queue full]\n"),
              1);
    report.reportCycle(0);
    EXPECT_EQ(sink->successes(), 10000);
    report.report(0, tableOf(headOf("full-caller", "getBars"), body));  // room again
    report.reportCycle(0);
    // The sink's total is cumulative, so 10001 means the cycle freed the queue and the later table
    // arrived once.
    EXPECT_EQ(sink->successes(), 10001);
}

TEST(StatReportQueueTest, TablesHandedOverWhileTheReporterDrainsAreAllCounted) {
    kiv_test::frameworkLogFile();
    auto sink = std::make_shared<CapturingStatSink>();
    StatReport report(1);
    report.configure(sink, nullptr, "tavrin_test", "", 60000, 1400, 5000);
    constexpr int kTables = 2000;
    // One thread fills the queue while the test thread drains it, so handing over and draining
    // overlap.
    std::thread network([&] {
        StatMicMsgBody body;
        body.successCount = 1;
        for (int i = 0; i < kTables; ++i)
            report.report(0, tableOf(headOf("spsc-caller", "getBars"), body));
    });
    while (sink->successes() < kTables) {
        report.reportCycle(0);
        std::this_thread::yield();
    }
    network.join();
    // A cycle after the join would push the total past 2000 if a table were still queued or sent
    // twice.
    report.reportCycle(0);
    EXPECT_EQ(sink->successes(), kTables);
}

TEST(StatReportQueueTest, ReportThreadEndsOnTerminate) {
    kiv_test::frameworkLogFile();
    StatReport report(1);
    report.configure(nullptr, nullptr, "tavrin_test", "", 60000, 1400, 5000);
    EXPECT_TRUE(report.isAlive());
    report.terminate();
    // The join comes before the last check because terminate may return while the thread is still
    // finishing.
    report.getThreadControl().join();
    EXPECT_FALSE(report.isAlive());
}

}  // namespace
