// The process-wide logging: set-up and category loggers. Every test sets logging up under one
// root (the set-up may run more than once); the shutdown has a test program of its own
// (tests/framework/log/shutdown/), since nothing is logged after it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/rz_thread.h"
#include "framework/log/log_setup.h"
#include "framework/log/log_setup_util.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_util.h"

// Counts the program's allocations, so a test can show that a line below the level makes none.
// The replacement pair allocates with malloc and frees with free; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<long> allocationCount{0};

// Counts each call, then allocates. A request for 0 bytes asks malloc for 1, because malloc(0) may
// return null, and null must mean only that memory ran out. The counter needs no ordering with
// other data, so the relaxed increment is enough.
void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using kiv_test::countOf;
using kiv_test::readFile;
using kiv_test::readLines;
using kiv_test::categoryFile;
using kiv_test::flushAll;
using kiv_test::logPath;
using kiv_test::root;
using kiv_test::setUpLogging;

const std::string kTime(kiv_test::kTimeShape);

// The logs live on across the repetitions of --gtest_repeat: a test's lines carry a mark of
// their own run, so that earlier runs' lines do not count.
std::string freshMark(const std::string& text) {
    // One counter serves all tests of the process, so two calls never return the same mark: the
    // first call's text gets "-r1", the next call's "-r2", whatever the texts are.
    static int runs = 0;
    return text + "-r" + std::to_string(++runs);
}

// Adds up the match results, a match counting 1. Tests compare the sum with a fixed number when
// the line carries a fresh mark, and with an earlier sum when its text is fixed.
int linesShaped(const std::string& file, const std::string& shape) {
    int count = 0;
    for (const std::string& line : readLines(file)) count += kiv_test::matchesShape(line, shape);
    return count;
}

TEST(LogSetupThreadTest, FrameworkLinesBeforeTheSetUpAreDiscarded) {
    root();
    auto& framework = kiv::LocalRollLogger::getInstance()->logger();
    // An empty path is taken as the sign that no set-up has run in this process. With shuffled or
    // repeated tests another one may have come first, and the state checked here cannot be brought
    // back, so the test is skipped instead of failing.
    if (!framework.getRoll()->getPath().empty())
        GTEST_SKIP() << "logging was set up by an earlier test";
    KIV_FLOG(kiv::kLogError) << "before-setup" << std::endl;
    setUpLogging();
    KIV_FLOG(kiv::kLogError) << "after-setup" << std::endl;
    flushAll();
    std::string text = readFile(kiv::frameworkLogBase(logPath()) + ".log");
    EXPECT_EQ(countOf(text, "before-setup"), 0);
    EXPECT_EQ(countOf(text, "after-setup"), 1);
}

TEST(LogSetupThreadTest, FrameworkLogIsUnderTheLogPathRolledBySize) {
    setUpLogging();
    auto& framework = kiv::LocalRollLogger::getInstance()->logger();
    // Beside the category logs, never "<log path>.log" next to the log folder.
    EXPECT_EQ(framework.getRoll()->getPath(), logPath() + "/logs/Tavrin/logs.Tavrin_framework");
    // 10 * 1024 * 1024, the limit at which the framework log rolls.
    EXPECT_EQ(framework.getRoll()->getMaxSize(), 10485760);
    EXPECT_EQ(framework.getRoll()->getMaxFiles(), 3);
    EXPECT_EQ(framework.getLevel(), kiv::kLogKiv);

    const std::string mark = freshMark("framework-head-check");
    KIV_FLOG(kiv::kLogKiv) << mark << std::endl;
    flushAll();
    // The head holds the time, a dot with three more places, and the id of the logging thread. The
    // id is asked for on the thread that wrote the line, so both values agree.
    std::string shape = kTime + ".###|" + std::to_string(kiv::RZ_Thread::currentThreadId()) + "|" + mark;
    EXPECT_EQ(linesShaped(kiv::frameworkLogBase(logPath()) + ".log", shape), 1);
}

TEST(LogSetupThreadTest, CategoryLinesLandInTheDailyFileOfTheirName) {
    setUpLogging();
    const std::string mark = freshMark("error-line-check");
    KIV_CLOG("error", any) << mark << std::endl;
    flushAll();

    // At least one, not exactly one: the set-up writes this line into the same daily file and may
    // have run for several tests or repetitions.
    EXPECT_GE(linesShaped(categoryFile("logic"),
                          kTime +
                              "|INFO|[log_setup.cpp::kiv::initCategoryLogs::*]|log init succ!!!"
                              "|log_level:info|log_path:" +
                              logPath()),
              1);
    // Unlike the "logic" line above, a line of the "error" category shows no level field: the
    // bracketed source position follows the time directly. The function in it is the TestBody
    // method of the class that TEST generates, and the last star stands in for the line number.
    EXPECT_EQ(
        linesShaped(categoryFile("error"),
                    kTime + "|[log_setup_test.cpp::*LogSetupThreadTest_CategoryLinesLandInTheDaily"
                            "FileOfTheirName_Test::TestBody::*]|" + mark),
        1)
        << readFile(categoryFile("error"));
}

TEST(LogSetupThreadTest, CompressionErrorsAreOneLinePairAfterTheSetUp) {
    setUpLogging();
    const std::string message = "uncompress failed! try big compress rate.";
    // The message is fixed inside the library and cannot carry a mark, so earlier repetitions
    // leave equal lines behind. Both files are therefore counted before the call, and exactly one
    // more line is expected in each.
    const int frameworkBefore = linesShaped(kiv::frameworkLogBase(logPath()) + ".log", "*|" + message);
    const int errorBefore = linesShaped(categoryFile("error"), "*]|" + message);
    std::string out;
    EXPECT_FALSE(kiv::CompressUtil::lz4Uncompress("\xf0", 1, out));
    flushAll();
    EXPECT_EQ(linesShaped(kiv::frameworkLogBase(logPath()) + ".log", "*|" + message), frameworkBefore + 1);
    EXPECT_EQ(linesShaped(categoryFile("error"), "*]|" + message), errorBefore + 1);
}

TEST(LogSetupThreadTest, LevelTextSetsTheCategoryLevelAndShowsTheLevelName) {
    setUpLogging();
    kiv::setLoggerLevel("logic", "WARN");
    // The space at the end belongs to the mark, so that cutting a line after the mark leaves just
    // the word, such as "warn".
    const std::string mark = freshMark("level-check") + " ";
    KIV_CLOG("logic", info) << mark << "info" << std::endl;
    KIV_CLOG("logic", debug) << mark << "debug" << std::endl;
    KIV_CLOG("logic", warn) << mark << "warn" << std::endl;
    KIV_CLOG("logic", error) << mark << "error" << std::endl;
    KIV_CLOG("logic", any) << mark << "any" << std::endl;
    // The logger is shared by the whole process, so the level goes back to info before later tests
    // log through it.
    kiv::setLoggerLevel("logic", "info");
    flushAll();

    std::vector<std::string> heads;
    for (const std::string& written : readLines(categoryFile("logic"))) {
        std::size_t message = written.find(mark);
        if (message == std::string::npos || !kiv_test::matchesShape(written, kTime + "|*"))
            continue;
        // The line has matched the time shape followed by a bar, so the level begins one place
        // after that bar and runs up to the next one. A line with "|WARN|" after its time and
        // "warn" after the mark gives "WARN warn".
        std::string level = written.substr(kTime.size() + 1,
                                           written.find('|', kTime.size() + 1) - kTime.size() - 1);
        heads.push_back(level + " " + written.substr(message + mark.size()));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"WARN warn", "ERROR error", "ANY any"}));
}

// Runs one debug statement twice while the level is warn. Finding the logger in the first round
// may allocate, so only the second round is held to zero. The counter covers the whole process, so
// allocations of other threads between the two loads would count as well.
TEST(LogSetupThreadTest, LineBelowTheLevelAllocatesNothing) {
    setUpLogging();
    kiv::setLoggerLevel("logic", "warn");
    for (int round = 0; round < 2; ++round) {  // the first round finds the statement's logger
        long before = allocationCount.load();
        KIV_CLOG("logic", debug) << "below the level|qty=" << round << "|price=" << 10.25
                                 << std::string_view("|symbol=600000.SH") << std::endl;
        if (round == 1) {
            EXPECT_EQ(allocationCount.load() - before, 0);
        }
    }
    kiv::setLoggerLevel("logic", "info");
}

// "None" is there to show that a known name is not caught by the fallback: it gives kLogNone,
// while "verbose" ends up as debug.
TEST(LogSetupThreadTest, UnknownLevelTextMeansDebug) {
    setUpLogging();
    kiv::setLoggerLevel("rocks", "verbose");
    EXPECT_EQ(kiv::RemoteTimeLogger::getInstance()->logger("rocks")->getLevel(), kiv::kLogDebug);
    kiv::setLoggerLevel("rocks", "None");
    EXPECT_EQ(kiv::RemoteTimeLogger::getInstance()->logger("rocks")->getLevel(), kiv::kLogNone);
    kiv::setLoggerLevel("rocks", "info");
}

TEST(LogSetupThreadTest, ManyThreadsAskingForOneNameGetOneLogger) {
    setUpLogging();
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes a slot of its own and no lock is
    // needed. Growing the vector from the threads would move slots under the others.
    std::vector<kiv::RemoteTimeLogger::TimeLogger*> found(kThreads);
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop changes t while earlier threads may
        // still be reading it.
        askers.emplace_back(
            [&, t] { found[t] = kiv::RemoteTimeLogger::getInstance()->logger("rocks_bin"); });
    }
    // The slots may be read only after every thread has ended. The set then drops equal pointers,
    // so a size of 1 means all eight got the same logger.
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(std::set<kiv::RemoteTimeLogger::TimeLogger*>(found.begin(), found.end()).size(), 1u);
}

TEST(LogSetupThreadTest, SetUpCallsTheRegisteredPartsInOrder) {
    std::vector<std::string> calls;
    kiv::LogSetupHooks& hooks = kiv::logSetupHooks();
    hooks.setEnoLanguage = [&](int32_t language) {
        calls.push_back("language " + std::to_string(language));
    };
    hooks.registerEnoMessages = [&] { calls.push_back("messages"); };
    hooks.installEventNameConverters = [&] { calls.push_back("event names"); };
    // Records the call and then still applies the level, so the loggers end up with the level that
    // the set-up asked for.
    hooks.setLoggerLevel = [&](const std::string& name, const std::string& level) {
        calls.push_back("level " + name + " " + level);
        kiv::setLoggerLevelByText(name, level);
    };
    setUpLogging();
    // The hooks outlive this test but hold references to its local vector. They must be replaced
    // before the test returns, or a later set-up would write to a vector that is gone.
    hooks = kiv::LogSetupHooks();
    EXPECT_EQ(calls, (std::vector<std::string>{"language 1", "messages", "event names",
                                               "level logic info", "level rocks info"}));
}

}  // namespace
