/*
 * Checks how log lines travel from a logger through its roll object's queue to the file when a
 * thread group serves that roll object. Once attached, a line is only queued; flush, stop, detach
 * or the group's running threads bring it to disk. After a stop, or after the group is destroyed,
 * lines are dropped and counted until the roll object is detached and writes directly again. Most
 * tests leave the group unstarted, so that nothing drains the queue behind their back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/log_test_util.h"
#include "framework/log/rz_logger.h"

namespace {

using kiv_test::fileExists;
using kiv_test::readLines;
using FrameworkLogger = kiv::RZ_Logger<kiv::RollWriteT, kiv::RZ_RollBySize>;

// dir is declared before logger, so the logger is destroyed first and the folder is removed after
// it.
class FlushThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No head flags: a written line is just its text, so the tests can compare whole lines.
        logger.setFlags(0);
        logger.getRoll()->init(dir / "fw", 10485760, 3);
    }
    std::vector<std::string> lines() const { return readLines(dir / "fw.log"); }

    kiv_test::TempDir dir;
    FrameworkLogger logger;
};

TEST_F(FlushThreadTest, QueuedLinesAreWrittenByFlushAndStopThenDropped) {
    kiv::RZ_LoggerThreadGroup group;  // not started: only flush and stop write
    logger.getRoll()->attachToGroup(&group);
    logger.any() << "one" << std::endl;
    // The line is only in the queue; the log file has not even been created yet.
    EXPECT_FALSE(fileExists(dir / "fw.log"));
    EXPECT_GT(logger.getRoll()->queuedBytes(), 0u);

    group.flush();
    EXPECT_EQ(lines(), std::vector<std::string>{"one"});

    logger.any() << "two" << std::endl;
    group.stop();  // what was queued before is in the file when stop returns
    EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two"}));

    logger.any() << "three" << std::endl;
    group.stop();
    group.flush();
    // "three" came after the stop, so neither the second stop nor a flush writes it; it is counted
    // as dropped and leaves no bytes in the queue.
    EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(logger.getRoll()->droppedLines(), 1u);
    EXPECT_EQ(logger.getRoll()->queuedBytes(), 0u);
}

TEST_F(FlushThreadTest, FullQueueDropsLinesAndWritesTheirCountOnceDrained) {
    kiv::RZ_LoggerThreadGroup group;  // not started: the queue drains only on flush
    kiv::RZ_LoggerRoll& roll = *logger.getRoll();
    // 256u << 20 is 268435456 bytes, the default bound.
    EXPECT_EQ(roll.maxQueuedBytes(), 256u << 20);
    roll.setMaxQueuedBytes(10);
    roll.attachToGroup(&group);
    for (const char* text : {"one", "two", "three", "four", "x"}) logger.any() << text << std::endl;
    // "one\n" and "two\n" fit in 10 bytes, "three\n" and "four\n" do not, "x\n" does again.
    EXPECT_EQ(roll.queuedBytes(), 10u);
    // Bytes count with their line feed: 4 + 4 = 8, then 6 or 5 more would pass 10, while 2 more
    // make exactly 10, which is still allowed. A short line can therefore get in after longer ones
    // were refused.
    EXPECT_EQ(roll.overflowDroppedLines(), 2u);

    group.flush();
    EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "x", "2 log lines dropped: the log queue was full"}));
    EXPECT_EQ(roll.queuedBytes(), 0u);

    // The count is written once; a later drain without drops adds nothing.
    logger.any() << "five" << std::endl;
    group.flush();
    group.flush();
    EXPECT_EQ(lines().back(), "five");
    EXPECT_EQ(lines().size(), 5u);

    // Drops with nothing else queued still report, and the total keeps counting.
    logger.any() << "a line longer than the bound" << std::endl;
    group.flush();
    // The written line counts the drops since the last report, here 1, while overflowDroppedLines
    // keeps the total, 2 + 1 = 3.
    EXPECT_EQ(lines().back(), "1 log lines dropped: the log queue was full");
    EXPECT_EQ(roll.overflowDroppedLines(), 3u);

    roll.setMaxQueuedBytes(0);  // back to the default
    EXPECT_EQ(roll.maxQueuedBytes(), kiv::RZ_LoggerRoll::kDefaultMaxQueuedBytes);
    group.stop();
}

// The group was never started or flushed, so "queued" can only have been written by the detach
// itself.
TEST_F(FlushThreadTest, DetachWritesTheQueueAndFallsBackToWritingAtOnce) {
    kiv::RZ_LoggerThreadGroup group;
    logger.getRoll()->attachToGroup(&group);
    logger.any() << "queued" << std::endl;
    logger.getRoll()->detachFromGroup();
    EXPECT_EQ(lines(), std::vector<std::string>{"queued"});
    logger.any() << "direct" << std::endl;
    EXPECT_EQ(lines(), (std::vector<std::string>{"queued", "direct"}));
}

// A destroyed group leaves the roll object attached to nothing: lines are dropped, not written
// directly, until detachFromGroup is called. "before" is in the file because the group's end
// drains the queue.
TEST_F(FlushThreadTest, RollObjectOutlivingItsGroupDropsItsLines) {
    {
        kiv::RZ_LoggerThreadGroup group;
        group.start(1);
        logger.getRoll()->attachToGroup(&group);
        logger.any() << "before" << std::endl;
    }
    EXPECT_FALSE(logger.getRoll()->servedByGroup());
    logger.any() << "after" << std::endl;
    logger.roll();
    EXPECT_EQ(lines(), std::vector<std::string>{"before"});
    EXPECT_EQ(logger.getRoll()->droppedLines(), 1u);
    logger.getRoll()->detachFromGroup();  // the destroyed group is not touched
    logger.any() << "direct" << std::endl;
    EXPECT_EQ(lines(), (std::vector<std::string>{"before", "direct"}));
}

TEST_F(FlushThreadTest, FailingRollObjectDoesNotStopTheOthers) {
    // A regular file stands where the path needs a folder, so opening blocker/fw.log fails with
    // "Not a directory", whatever rights the user has.
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    FrameworkLogger broken;
    broken.getRoll()->init(dir / "blocker/fw", 10485760, 3);
    kiv::RZ_LoggerThreadGroup group;
    broken.getRoll()->attachToGroup(&group);
    logger.getRoll()->attachToGroup(&group);
    broken.any() << "lost" << std::endl;
    logger.any() << "kept" << std::endl;

    // The failure is told only once, so that memory is cleared first; otherwise a failure in an
    // earlier test could keep this one silent.
    kiv::resetLogFailureReport();
    testing::internal::CaptureStderr();
    group.flush();
    broken.any() << "lost again" << std::endl;
    group.flush();
    std::string reported = testing::internal::GetCapturedStderr();

    EXPECT_EQ(lines(), std::vector<std::string>{"kept"});
    // Told once, however often it fails.
    EXPECT_EQ(reported, "warning: log file " + (dir / "blocker/fw.log") +
                            " cannot be opened (Not a directory); the run goes on, and the lines of "
                            "that log are lost until it can be written\n");
}

// Eight threads write long lines to one logger while its flush thread runs: every line arrives
// whole, and each thread's lines keep their order.
TEST_F(FlushThreadTest, LinesOfConcurrentThreadsNeverInterleave) {
    kiv::RZ_LoggerThreadGroup group;
    group.start(4);
    logger.getRoll()->attachToGroup(&group);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // 1600 lines of about 3000 characters make some 4.8 MB, far below the default queue bound, so
    // none is lost to a full queue.
    const std::string body(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logger.any() << t << '#' << i << '|' << body << std::endl;
        });
    }
    for (std::thread& writer : writers) writer.join();
    // Stop comes after the joins, because a line logged after it would be dropped; when it
    // returns, everything queued is in the file.
    group.stop();

    std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const std::string& line : written) {
        std::size_t hash = line.find('#');
        std::size_t bar = line.find('|');
        // A line such as "3#17|xxx" has hash = 1 and bar = 4, which gives thread 3 and the two
        // characters from position 2, index 17.
        ASSERT_NE(bar, std::string::npos) << line.substr(0, 40);
        int thread = std::stoi(line.substr(0, hash));
        int index = std::stoi(line.substr(hash + 1, bar - hash - 1));
        EXPECT_EQ(line.substr(bar + 1), body);
        // next starts at 0 for a new thread, so each thread's indexes must come as 0, 1, 2 and so
        // on, without a gap or repeat, however the threads mix.
        EXPECT_EQ(index, next[thread]++);
    }
}

}  // namespace
