// The once-per-process log set-up of start-up, and what the logs and errors may carry: the
// token of the configuration appears in neither. One process, tests in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "api/eno_registry.h"
#include "common/global_option.h"
#include "common/json_read.h"
#include "common/start_logging.h"
#include "framework/event/event_factory.h"
#include "framework/log/log_setup.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace {

// The function-local static is built on the first call and the same directory comes back after
// that, so the tests of this process write below one tree, which the last test can then search as
// a whole.
const kiv_test::TempDir& root() {
    static kiv_test::TempDir dir;
    return dir;
}

std::string logPath() {
    return root() / "q";
}

// Asks the live logger and not the configuration, so a test sees what a set-up really applied.
// Higher numbers let more through: "WARN" gives 3, "Info" 4, and "debug" and "verbose" give 5.
int levelOf(const char* category) {
    return kiv::RemoteTimeLogger::getInstance()->logger(category)->getLevel();
}

// Call this before reading a log file: the roll logger and the logger thread each have a group of
// their own to flush.
void flushAll() {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
}

std::string logicFile() {
    return logPath() + "/logs/Tavrin/logs.Tavrin_logic_" +
           kiv_test::logFileDay() + ".log";
}

// The searches look for the tail "do-not-leak", so a message that cuts off the front of the token
// is still caught.
const char* const kToken = "tok-5c1f9e27-do-not-leak";

}  // namespace

// Has to run before the set-up below, which registers both tables for the rest of the process. An
// unregistered number comes back inside a fallback text, not as a failure.
TEST(StartLoggingThreadTest, BeforeSetUpNothingIsRegistered) {
    EXPECT_EQ(Tavrin::eno_message(0), "undef eno!eno=0");
    EXPECT_EQ(kiv::EventFactory::getInstance()->getName(100), "100");
}

TEST(StartLoggingThreadTest, SetUpOnce) {
    // Builds the static directory before set-up runs, so it is destroyed after any static object
    // that set-up is the first to construct.
    root();
    EXPECT_TRUE(Tavrin::setup_logging(false, logPath(), "WARN"));
    EXPECT_EQ(levelOf("logic"), 3);
    EXPECT_EQ(levelOf("rocks"), 3);
    EXPECT_TRUE(std::filesystem::is_directory(logPath() + "/logs/Tavrin"));
    EXPECT_EQ(Tavrin::eno_message(8), "云端数据准备中");
    EXPECT_EQ(Tavrin::eno_message(8, Tavrin::ENO_LANG_ENGLISH), "datas is not ready!");
    EXPECT_EQ(kiv::EventFactory::getInstance()->getName(100), "EN_ACCOUNT");
    KIV_FLOG(kiv::kLogError) << "framework-line" << std::endl;
    flushAll();
    EXPECT_TRUE(kiv_test::fileExists(kiv::frameworkLogBase(logPath()) + ".log"));

    // A second set-up, elsewhere and at another level, changes nothing.
    const std::string other = root() / "other";
    // The result is true although the arguments are ignored, so it does not tell a caller that its
    // path or level was applied.
    EXPECT_TRUE(Tavrin::setup_logging(true, other, "debug"));
    EXPECT_EQ(levelOf("logic"), 3);
    EXPECT_FALSE(std::filesystem::exists(other + "/logs"));

    // The older login path has a once-flag of its own: its first set-up applies, its second not.
    EXPECT_TRUE(Tavrin::setup_logging(Tavrin::LogSetupPath::kLogin, false, other, "debug"));
    EXPECT_EQ(levelOf("logic"), 5);
    EXPECT_TRUE(std::filesystem::is_directory(other + "/logs/Tavrin"));
    EXPECT_TRUE(Tavrin::setup_logging(Tavrin::LogSetupPath::kLogin, false, logPath(), "error"));
    EXPECT_EQ(levelOf("logic"), 5);
}

TEST(StartLoggingThreadTest, InitLogLevelsAndSuccessLine) {
    Tavrin::init_log(false, logPath(), "verbose");
    // The level was already 5 after the login set-up, so the drop to 4 below is what proves that
    // init_log applies its level on a repeated call.
    EXPECT_EQ(levelOf("logic"), 5);
    EXPECT_EQ(levelOf("rocks"), 5);
    Tavrin::init_log(false, logPath(), "Info");
    EXPECT_EQ(levelOf("logic"), 4);
    flushAll();
    int verbose = 0;
    int info = 0;
    // Counting shows that each init_log call wrote its line exactly once; a plain search would
    // miss a double.
    for (const std::string& line : kiv_test::readLines(logicFile())) {
        verbose += kiv_test::matchesShape(
            line, std::string(kiv_test::kTimeShape) +
                      "|INFO|[start_logging.cpp::Tavrin::init_log::*]|log init succ!!!|log_level:verbose|log_path:" +
                      logPath());
        info += kiv_test::matchesShape(line, "*|log init succ!!!|log_level:Info|log_path:" + logPath());
    }
    EXPECT_EQ(verbose, 1) << kiv_test::readFile(logicFile());
    EXPECT_EQ(info, 1);
}

TEST(ConfigSecretThreadTest, TokenIsInNoErrorAndNoLogFile) {
    // Leaves the object open after the token; each entry that uses it adds one bad setting and the
    // closing brace. The last three entries break the JSON at the token itself.
    const std::string base = std::string(R"({"user": "u", "token": ")") + kToken + "\"";
    const std::string failing[] = {
        base + R"(, "base_broker": "udp -h a -p 1"})",
        base + R"(, "kbar_broker": "a:1:2"})",
        base + R"(, "cache": "socket://0"})",
        base + R"(, "cache": "file://"})",
        base + R"(, "max_open_files": "x"})",
        base + R"(, "instance_id": "1X", "initialize": {}})",
        base + R"(, "instance_id": "1S", "initialize": {"bars": [{"count": 1}]}})",
        base + R"(, "instance_id": "1S"})",
        base + R"(, "console": 12345})",
        std::string(R"({"user": "u", "token": )") + kToken + "}",
        std::string(R"({"user": "u", "token": ")") + kToken,
        std::string(R"({"user": "u", "token": 12345)") + kToken + "}",
    };
    for (const std::string& text : failing) {
        std::string message = "no error";
        try {
            // Parsing the text happens inside the try as well, so syntax errors are checked like
            // bad settings. An exception not derived from std::logic_error would escape and fail
            // the test.
            GlobalOption option;
            option.parse(Tavrin::config::parseDocument(text), true);
        } catch (const std::logic_error& error) {
            message = error.what();
            KIV_CLOG("logic", error) << "start-up failed|" << message << std::endl;
        }
        EXPECT_NE(message, "no error") << text;
        EXPECT_EQ(message.find("do-not-leak"), std::string::npos) << message;
    }
    flushAll();
    // Walks the whole tree, so the framework log and the login path's directory are searched too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root().path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(kiv_test::readFile(entry.path().string()).find("do-not-leak"), std::string::npos)
            << entry.path();
    }
}
