// The process-wide logging: set-up, category loggers and shutdown. Every test sets logging up
// under one root (the set-up may run more than once); the shutdown test comes last.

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
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_util.h"

// Counts the program's allocations, so a test can show that a line below the level makes none.
// The replacement pair allocates with malloc and frees with free; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<long> allocationCount{0};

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

const std::string kTime(kiv_test::kTimeShape);

// Made before the logging singletons, so it is removed after them at exit.
const kiv_test::TempDir& root() {
    static kiv_test::TempDir dir;
    return dir;
}
std::string logPath() {
    return root() / "qlog";
}

void setUpLogging() {
    Tavrin::init_logging(logPath(), "info");
}

std::string categoryFile(const std::string& name) {
    return logPath() + "/logs/Tavrin/logs.Tavrin_" + name + "_" +
           kiv::RZ_Util::formatNow("%Y%m%d") + ".log";
}

int linesShaped(const std::string& file, const std::string& shape) {
    int count = 0;
    for (const std::string& line : readLines(file)) count += kiv_test::matchesShape(line, shape);
    return count;
}

void flushAll() {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
}

TEST(LogSetupThreadTest, FrameworkLinesBeforeTheSetUpAreDiscarded) {
    root();
    auto& framework = kiv::LocalRollLogger::getInstance()->logger();
    if (!framework.getRoll()->getPath().empty())
        GTEST_SKIP() << "logging was set up by an earlier test";
    KIV_FLOG(kiv::kLogError) << "before-setup" << std::endl;
    setUpLogging();
    KIV_FLOG(kiv::kLogError) << "after-setup" << std::endl;
    flushAll();
    std::string text = readFile(logPath() + ".log");
    EXPECT_EQ(countOf(text, "before-setup"), 0);
    EXPECT_EQ(countOf(text, "after-setup"), 1);
}

TEST(LogSetupThreadTest, FrameworkLogIsTheLogPathRolledBySize) {
    setUpLogging();
    auto& framework = kiv::LocalRollLogger::getInstance()->logger();
    EXPECT_EQ(framework.getRoll()->getPath(), logPath());
    EXPECT_EQ(framework.getRoll()->getMaxSize(), 10485760);
    EXPECT_EQ(framework.getRoll()->getMaxFiles(), 3);
    EXPECT_EQ(framework.getLevel(), kiv::kLogKiv);

    KIV_FLOG(kiv::kLogKiv) << "framework-head-check" << std::endl;
    flushAll();
    std::string shape = kTime + ".###|" + std::to_string(kiv::RZ_Thread::currentThreadId()) +
                        "|framework-head-check";
    EXPECT_EQ(linesShaped(logPath() + ".log", shape), 1);
}

TEST(LogSetupThreadTest, CategoryLinesLandInTheDailyFileOfTheirName) {
    setUpLogging();
    KIV_CLOG("error", any) << "error-line-check" << std::endl;
    flushAll();

    EXPECT_GE(linesShaped(categoryFile("logic"),
                          kTime +
                              "|INFO|[log_setup.cpp::kiv::initCategoryLogs::*]|log init succ!!!"
                              "|log_level:info|log_path:" +
                              logPath()),
              1);
    EXPECT_EQ(
        linesShaped(categoryFile("error"),
                    kTime + "|[log_setup_test.cpp::*LogSetupThreadTest_CategoryLinesLandInTheDaily"
                            "FileOfTheirName_Test::TestBody::*]|error-line-check"),
        1)
        << readFile(categoryFile("error"));
}

TEST(LogSetupThreadTest, CompressionErrorsAreOneLinePairAfterTheSetUp) {
    setUpLogging();
    const std::string message = "uncompress failed! try big compress rate.";
    const int frameworkBefore = linesShaped(logPath() + ".log", "*|" + message);
    const int errorBefore = linesShaped(categoryFile("error"), "*]|" + message);
    std::string out;
    EXPECT_FALSE(kiv::CompressUtil::lz4Uncompress("\xf0", 1, out));
    flushAll();
    EXPECT_EQ(linesShaped(logPath() + ".log", "*|" + message), frameworkBefore + 1);
    EXPECT_EQ(linesShaped(categoryFile("error"), "*]|" + message), errorBefore + 1);
}

TEST(LogSetupThreadTest, LevelTextSetsTheCategoryLevelAndShowsTheLevelName) {
    setUpLogging();
    kiv::setLoggerLevel("logic", "WARN");
    KIV_CLOG("logic", info) << "level-check info" << std::endl;
    KIV_CLOG("logic", debug) << "level-check debug" << std::endl;
    KIV_CLOG("logic", warn) << "level-check warn" << std::endl;
    KIV_CLOG("logic", error) << "level-check error" << std::endl;
    KIV_CLOG("logic", any) << "level-check any" << std::endl;
    kiv::setLoggerLevel("logic", "info");
    flushAll();

    std::vector<std::string> heads;
    for (const std::string& written : readLines(categoryFile("logic"))) {
        std::size_t message = written.find("level-check ");
        if (message == std::string::npos || !kiv_test::matchesShape(written, kTime + "|*"))
            continue;
        std::string level = written.substr(kTime.size() + 1,
                                           written.find('|', kTime.size() + 1) - kTime.size() - 1);
        heads.push_back(level + " " + written.substr(message + 12));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"WARN warn", "ERROR error", "ANY any"}));
}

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
    std::vector<kiv::RemoteTimeLogger::TimeLogger*> found(kThreads);
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t) {
        askers.emplace_back(
            [&, t] { found[t] = kiv::RemoteTimeLogger::getInstance()->logger("rocks_bin"); });
    }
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
    hooks.setLoggerLevel = [&](const std::string& name, const std::string& level) {
        calls.push_back("level " + name + " " + level);
        kiv::setLoggerLevelByText(name, level);
    };
    setUpLogging();
    hooks = kiv::LogSetupHooks();
    EXPECT_EQ(calls, (std::vector<std::string>{"language 1", "messages", "event names",
                                               "level logic info", "level rocks info"}));
}

// Last: nothing is written after the shutdown.
TEST(LogSetupThreadTest, NothingIsWrittenAfterShutdownAndItRunsOnce) {
    setUpLogging();
    int terminated = 0;
    kiv::logSetupHooks().terminateCommunicator = [&] { ++terminated; };
    KIV_FLOG(kiv::kLogError) << "shutdown-check before" << std::endl;
    KIV_CLOG("logic", any) << "shutdown-check before" << std::endl;

    kiv::frameworkShutdown();
    KIV_FLOG(kiv::kLogError) << "shutdown-check after" << std::endl;
    KIV_CLOG("logic", any) << "shutdown-check after" << std::endl;
    KIV_CLOG("logic", error) << "shutdown-check after, new statement" << std::endl;
    kiv::frameworkShutdown();
    flushAll();
    kiv::logSetupHooks() = kiv::LogSetupHooks();

    EXPECT_EQ(terminated, 1);
    for (const std::string& file : {logPath() + ".log", categoryFile("logic")}) {
        std::string text = readFile(file);
        EXPECT_EQ(countOf(text, "shutdown-check before"), 1) << file;
        EXPECT_EQ(countOf(text, "shutdown-check after"), 0) << file;
    }
    EXPECT_GE(kiv::LocalRollLogger::getInstance()->logger().getRoll()->droppedLines(), 1u);
}

}  // namespace
