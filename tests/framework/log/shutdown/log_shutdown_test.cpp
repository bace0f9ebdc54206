// The shutdown of the process-wide logging, in a program of its own: nothing is logged after
// it, so it cannot share a process with tests that log.

#include <gtest/gtest.h>

#include <string>

#include "framework/log/log_setup.h"
#include "framework/log/log_setup_util.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"

namespace {

using kiv_test::countOf;
using kiv_test::readFile;

TEST(LogShutdownThreadTest, NothingIsWrittenAfterShutdownAndItRunsOnce) {
    // The shutdown happens once per process: a repeated run has nothing left to show.
    static bool shutDown = false;
    if (shutDown) GTEST_SKIP() << "logging was shut down by an earlier repetition";
    shutDown = true;

    kiv_test::setUpLogging();
    int terminated = 0;
    kiv::logSetupHooks().terminateCommunicator = [&] { ++terminated; };
    KIV_FLOG(kiv::kLogError) << "shutdown-check before" << std::endl;
    KIV_CLOG("logic", any) << "shutdown-check before" << std::endl;

    kiv::frameworkShutdown();
    KIV_FLOG(kiv::kLogError) << "shutdown-check after" << std::endl;
    KIV_CLOG("logic", any) << "shutdown-check after" << std::endl;
    KIV_CLOG("logic", error) << "shutdown-check after, new statement" << std::endl;
    kiv::frameworkShutdown();
    kiv_test::flushAll();
    kiv::logSetupHooks() = kiv::LogSetupHooks();

    EXPECT_EQ(terminated, 1);
    const std::string framework = kiv::frameworkLogBase(kiv_test::logPath()) + ".log";
    for (const std::string& file : {framework, kiv_test::categoryFile("logic")}) {
        std::string text = readFile(file);
        EXPECT_EQ(countOf(text, "shutdown-check before"), 1) << file;
        EXPECT_EQ(countOf(text, "shutdown-check after"), 0) << file;
    }
    EXPECT_GE(kiv::LocalRollLogger::getInstance()->logger().getRoll()->droppedLines(), 1u);
}

}  // namespace
