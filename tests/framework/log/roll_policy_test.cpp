#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/base/rz_time_provider.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_roll_policy.h"
#include "framework/util/rz_util.h"

namespace {

using kiv_test::fileExists;
using kiv_test::readFile;
using SizeRoll = kiv::RZ_RollBySize<kiv::RollWriteT>;
using TimeRoll = kiv::RZ_RollByTime<kiv::TimeWriteT>;

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() {
    return fakeNow.load();
}

// Roll objects on a clock the test moves.
class RollPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeNow = kiv::RZ_TimeProvider::getInstance()->getNow();
        sizeRoll->setClock(&fakeClock);
        timeRoll->setClock(&fakeClock);
    }

    kiv_test::TempDir dir;
    kiv::RZ_AutoPtr<SizeRoll> sizeRoll{new SizeRoll};
    kiv::RZ_AutoPtr<TimeRoll> timeRoll{new TimeRoll};
};

TEST_F(RollPolicyTest, EmptyPathCreatesNoFile) {
    sizeRoll->roll({"a\n"});
    timeRoll->init("", "%Y%m%d");
    timeRoll->roll({"b\n"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RollPolicyTest, SizeRollKeepsMaxFilesAndDropsTheOldest) {
    sizeRoll->init(dir / "qlog", 1000, 3);
    fakeNow += 6;
    sizeRoll->roll({"small\n"});  // a check below the limit shifts nothing
    EXPECT_FALSE(fileExists(dir / "qlog1.log"));

    sizeRoll->init(dir / "qlog", 1, 3);
    for (int i = 0; i < 4; ++i) {
        fakeNow += 6;  // every batch is a checking call, and every file is past the limit
        sizeRoll->roll({"batch " + std::to_string(i) + "\n"});
    }
    sizeRoll->roll({"tail\n"});  // within 5 seconds: no check, no shift

    EXPECT_EQ(readFile(dir / "qlog.log"), "tail\n");
    EXPECT_EQ(readFile(dir / "qlog1.log"), "batch 3\n");
    EXPECT_EQ(readFile(dir / "qlog2.log"), "batch 2\n");
    EXPECT_FALSE(fileExists(dir / "qlog3.log"));
}

// An entry that cannot be removed or replaced stops the shift where it stands: no file is
// renamed onto another that still holds lines.
TEST_F(RollPolicyTest, SizeRollKeepsEveryFileBehindAnEntryThatCannotBeReplaced) {
    struct Case {
        std::string blocked;  // a non-empty directory under this log name
        bool olderFile;       // "qlog1.log" holds lines of its own
    };
    const Case cases[] = {
        {"qlog2.log", true},   // the oldest name: no shift at all
        {"qlog1.log", false},  // a middle name: the current file cannot move
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        kiv_test::TempDir caseDir;
        kiv::RZ_AutoPtr<SizeRoll> roll(new SizeRoll);
        roll->setClock(&fakeClock);
        std::filesystem::create_directories(caseDir / c.blocked);
        std::ofstream(caseDir / (c.blocked + "/keep.txt")) << "kept\n";
        if (c.olderFile) std::ofstream(caseDir / "qlog1.log") << "older\n";

        roll->init(caseDir / "qlog", 1, 3);
        fakeNow += 6;
        roll->roll({"current\n"});  // a checking call past the limit: a shift is due
        fakeNow += 6;
        roll->roll({"next\n"});

        EXPECT_EQ(readFile(caseDir / "qlog.log"), "current\nnext\n");
        EXPECT_EQ(readFile(caseDir / (c.blocked + "/keep.txt")), "kept\n");
        if (c.olderFile) {
            EXPECT_EQ(readFile(caseDir / "qlog1.log"), "older\n");
        }
        EXPECT_FALSE(fileExists(caseDir / "qlog3.log"));
    }
}

TEST_F(RollPolicyTest, FolderIsCreatedBeforeTheFirstOpen) {
    sizeRoll->init(dir / "a/b/fw", 10485760, 3);
    sizeRoll->roll({"first\n"});
    EXPECT_EQ(readFile(dir / "a/b/fw.log"), "first\n");

    timeRoll->init(dir / "c/d/logs.Tavrin_error", "%Y%m%d");
    timeRoll->roll({"first\n"});
    EXPECT_EQ(readFile(timeRoll->currentFileName()), "first\n");
}

TEST_F(RollPolicyTest, FileThatCannotBeOpenedRaisesTheFopenText) {
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    sizeRoll->init(dir / "blocker/fw", 10485760, 3);
    timeRoll->init(dir / "blocker/logs.Tavrin_logic", "%Y%m%d");
    try {
        sizeRoll->roll({"lost\n"});
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_Logger_Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "[RZ_RollBySize::roll]:fopen fail: " + (dir / "blocker/fw.log") + " :", 0),
                  0u)
            << e.what();
    }
    try {
        timeRoll->roll({"lost\n"});
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_Logger_Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "[RZ_RollByTime::roll]:fopen fail: " + timeRoll->currentFileName() + " :", 0),
                  0u)
            << e.what();
    }
}

// A full disk (/dev/full behind the log's name): the first failed write is told once on
// standard error, later ones of any log are not, and writing goes on when the file takes it again.
TEST_F(RollPolicyTest, AWriteTheDiskRefusesIsToldOnce) {
    std::filesystem::create_symlink("/dev/full", dir / "full.log");
    sizeRoll->init(dir / "full", 10485760, 3);
    timeRoll->init(dir / "t", "%Y%m%d");
    std::filesystem::create_symlink("/dev/full", timeRoll->currentFileName());
    kiv::resetLogFailureReport();
    testing::internal::CaptureStderr();
    sizeRoll->roll({"lost\n"});
    sizeRoll->roll({"lost too\n"});
    timeRoll->roll({"lost\n"});
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reported, "warning: log file " + (dir / "full.log") +
                            " cannot be written (No space left on device); the run goes on, and the "
                            "lines of that log are lost until it can be written\n");

    std::filesystem::remove(dir / "full.log");
    fakeNow += 6;  // the next check opens the file afresh
    sizeRoll->roll({"kept\n"});
    EXPECT_EQ(readFile(dir / "full.log"), "kept\n");
}

TEST_F(RollPolicyTest, TimeRollStartsANewFileWithTheFirstBatchOfANewDay) {
    // Day files follow the machine's calendar, as the line times do (market time would roll
    // at another hour).
    std::tm beforeMidnight{};
    beforeMidnight.tm_year = 124;
    beforeMidnight.tm_mon = 0;
    beforeMidnight.tm_mday = 2;
    beforeMidnight.tm_hour = 23;
    beforeMidnight.tm_min = 59;
    beforeMidnight.tm_sec = 58;
    beforeMidnight.tm_isdst = -1;
    fakeNow = static_cast<int64_t>(std::mktime(&beforeMidnight));
    timeRoll->init(dir / "logs.Tavrin_logic", "%Y%m%d");
    timeRoll->roll({"made before midnight\n"});
    fakeNow += 3;
    timeRoll->roll({"made before midnight, written after\n"});
    EXPECT_EQ(readFile(dir / "logs.Tavrin_logic_20240102.log"), "made before midnight\n");
    EXPECT_EQ(readFile(dir / "logs.Tavrin_logic_20240103.log"),
              "made before midnight, written after\n");
}

TEST_F(RollPolicyTest, TimeRollRecreatesAFileRemovedFromOutside) {
    timeRoll->init(dir / "logs.Tavrin_event", "%Y%m%d");
    timeRoll->roll({"a\n"});
    std::string name = timeRoll->currentFileName();
    std::filesystem::remove(name);
    fakeNow += 5;
    timeRoll->roll({"b\n"});  // still the removed file: lost
    EXPECT_FALSE(fileExists(name));
    fakeNow += 6;
    timeRoll->roll({"c\n"});  // more than 10 seconds after the last check: reopened
    EXPECT_EQ(readFile(name), "c\n");
}

}  // namespace
