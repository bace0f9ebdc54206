/*
 * Checks what a logger writes for one statement: the head chosen by its flags, the level filter,
 * the escaping of line breaks, and values formatted as a new stream would format them. A statement
 * collects its text in a line buffer and std::endl ends the line; with no group attached, the
 * tests can read the file straight afterwards. Others cover statements without std::endl, nested
 * statements, a destination that cannot be opened and a line written while a thread ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/rz_thread.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_logger.h"

namespace {

using kiv_test::readLines;
using FrameworkLogger = kiv::RZ_Logger<kiv::RollWriteT, kiv::RZ_RollBySize>;

// A logger whose roll object no group serves: every line is in the file when its statement ends.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { logger.getRoll()->init(dir / "line", 10485760, 3); }
    std::vector<std::string> lines() const { return readLines(dir / "line.log"); }

    // Declared before logger, so the folder outlives the logger that writes into it.
    kiv_test::TempDir dir;
    FrameworkLogger logger;
};

struct HeadCase {
    uint32_t flags;
    std::string shape;
};

// The flags add up bit by bit: 1 is the time, 2 the thread id, 4 the level name and 8 the
// milliseconds. So 11 = 1 + 2 + 8 gives the time with three more digits and the thread id, but no
// level.
TEST_F(LoggerTest, HeadHasThePiecesOfItsFlags) {
    const std::string time(kiv_test::kTimeShape);
    // Taken on the test's own thread, which is also the one that logs the lines.
    const std::string thread = std::to_string(kiv::RZ_Thread::currentThreadId());
    const std::vector<HeadCase> cases = {
        {0, "msg"},
        {1, time + "|msg"},
        {4, "INFO|msg"},
        {5, time + "|INFO|msg"},
        {9, time + ".###|msg"},
        {11, time + ".###|" + thread + "|msg"},
    };
    for (const HeadCase& c : cases) {
        logger.setFlags(c.flags);
        logger.info() << "msg" << std::endl;
    }
    std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(kiv_test::matchesShape(written[i], cases[i].shape))
            << "flags " << cases[i].flags << ": " << written[i];
    }
}

TEST_F(LoggerTest, LineOfLevelPassesLoggersOfThatLevelOrAbove) {
    logger.setFlags(FrameworkLogger::HEAD_LEVEL);
    struct Case {
        int32_t loggerLevel;
        std::vector<std::string> written;
    };
    // The lines hold only their level name, since no text is logged, and stand in the order of the
    // calls below. A logger at kLogDebug also passes INFO, only kLogKiv passes KIV, and ANY passes
    // even at kLogNone.
    const std::vector<Case> cases = {
        {kiv::kLogNone, {"ANY|"}},
        {kiv::kLogWarn, {"WARN|", "ERROR|", "ANY|"}},
        {kiv::kLogDebug, {"INFO|", "DEBUG|", "WARN|", "ERROR|", "ANY|"}},
        {kiv::kLogKiv, {"KIV|", "INFO|", "DEBUG|", "WARN|", "ERROR|", "ANY|"}},
    };
    for (const Case& c : cases) {
        // A new folder and a new init for each case, so that its file holds only the lines of that
        // case.
        kiv_test::TempDir own;
        logger.getRoll()->init(own / "levels", 10485760, 3);
        logger.setLevel(c.loggerLevel);
        logger.kiv() << std::endl;
        logger.info() << std::endl;
        logger.debug() << std::endl;
        logger.warn() << std::endl;
        logger.error() << std::endl;
        logger.any() << std::endl;
        logger.stream(7) << std::endl;  // above every level: never written
        EXPECT_EQ(readLines(own / "levels.log"), c.written) << "logger level " << c.loggerLevel;
    }
}

TEST_F(LoggerTest, SetLevelByNameTakesOnlyTheExactNames) {
    struct Case {
        const char* name;
        int32_t result;
        int32_t level;
    };
    logger.setLevel(kiv::kLogInfo);
    // The refused names come first: each must return -1 and leave the level at kLogInfo. Lower
    // case, a longer name and "ANY" are all refused.
    const Case cases[] = {
        {"warn", -1, kiv::kLogInfo},  {"NONE_LOG", -1, kiv::kLogInfo}, {"ANY", -1, kiv::kLogInfo},
        {"NONE", 0, kiv::kLogNone},   {"ERROR", 0, kiv::kLogError},    {"WARN", 0, kiv::kLogWarn},
        {"DEBUG", 0, kiv::kLogDebug}, {"KIV", 0, kiv::kLogKiv},        {"INFO", 0, kiv::kLogInfo}};
    for (const Case& c : cases) {
        EXPECT_EQ(logger.setLevelByName(c.name), c.result) << c.name;
        EXPECT_EQ(logger.getLevel(), c.level) << c.name;
    }
}

TEST_F(LoggerTest, LongLineArrivesWholeAndGrowsTheBuffer) {
    logger.setFlags(0);
    EXPECT_EQ(logger.lineBufferCapacity(), 1024u);
    const std::string text(5000, 'x');
    logger.any() << text << std::endl;
    EXPECT_EQ(lines(), std::vector<std::string>{text});
    // 5000 characters do not fit in 4096 bytes, so the capacity ends at 8192, the next power of
    // two.
    EXPECT_EQ(logger.lineBufferCapacity(), 8192u);
}

TEST_F(LoggerTest, LineFeedsInsideValuesAreEscaped) {
    logger.setFlags(0);
    // Only std::endl ends a line. A line feed given as a char, inside a string or in a string_view
    // becomes a backslash and an n, so a value that looks like a new log line stays inside the one
    // that holds it.
    logger.any() << "a\nb|" << std::string("c\r\nd") << '\n'
                 << std::string_view("|forged\n2024-01-02|INFO|x") << std::endl;
    EXPECT_EQ(lines(), std::vector<std::string>{"a\\nb|c\\r\\nd\\n|forged\\n2024-01-02|INFO|x"});
}

// Texts are searched for line breaks in blocks, words and single bytes by their length: a break
// at any place of a text of any length is escaped, and a text without one is kept as it is.
TEST_F(LoggerTest, LineBreakAtAnyPlaceOfAnyLengthIsEscaped) {
    logger.setFlags(0);
    std::vector<std::string> expected;
    // Each length gives one plain line and two for each position, so the file ends with 40 + 2 *
    // 820 = 1680 lines.
    for (std::size_t length = 1; length <= 40; ++length) {
        const std::string plain(length, 'x');
        logger.any() << plain << std::endl;
        expected.push_back(plain);
        for (std::size_t at = 0; at < length; ++at) {
            for (char lineBreak : {'\n', '\r'}) {
                std::string text = plain;
                text[at] = lineBreak;
                logger.any() << std::string_view(text) << std::endl;
                std::string escaped = plain;
                escaped.replace(at, 1, lineBreak == '\n' ? "\\n" : "\\r");
                expected.push_back(escaped);
            }
        }
    }
    EXPECT_EQ(lines(), expected);
}

struct Noisy {
    FrameworkLogger* logger;
};
// Logs a whole line to the same logger while the outer statement is still being built. The inner
// line must reach the file first and leave the outer text untouched; the line feed written here is
// escaped like any other value's.
std::ostream& operator<<(std::ostream& out, const Noisy& noisy) {
    noisy.logger->any() << "inner" << std::endl;
    return out << "outer-value\n";
}

TEST_F(LoggerTest, ValuesAreFormattedAsByAFreshStream) {
    logger.setFlags(0);
    // std::hex lasts until std::dec, so 42 is written as 2a, while std::setw counts for the next
    // value only and pads it to "   2a".
    logger.any() << std::hex << 255 << '|' << std::setw(5) << 42 << '|' << std::setw(4) << "ab"
                 << '|' << 1.5 << std::dec << '|' << -7L << '|' << 18446744073709551615ull << '|'
                 << true << std::endl;
    logger.any() << 255 << '|' << 0.1 << std::endl;  // no format state left from the line before
    logger.any() << "before " << Noisy{&logger} << std::endl;
    EXPECT_EQ(lines(), (std::vector<std::string>{"ff|   2a|  ab|1.5|-7|18446744073709551615|1",
                                                 "255|0.1", "inner", "before outer-value\\n"}));
}

// Doubles take a quick path when their shortest text fits the precision; every value, on
// either side of each bound of that path, must read as a fresh stream writes it.
TEST_F(LoggerTest, DoublesAreWrittenAsAFreshStreamWritesThem) {
    logger.setFlags(0);
    // Values sit around the points where the default format changes: at precision 6, 0.0001 stays
    // as it is but 9.9e-05 keeps its exponent, and 999999.5 rounds up to 1e+06. Negative zero,
    // infinities, NaN and the smallest double are included too.
    const std::vector<double> values = {0.0,      -0.0,     10.5,      3.9999,   0.0001,    0.0001234,
                                        9.9e-05,  1e-05,    100000,    123456,   999999.5,  1e6,
                                        1234567,  0.1 + 0.2, 2.0 / 3,  -42.125,  9.9999996, 99999.95,
                                        1e15,     1e300,    5e-324,    1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0,
                                        12.34,    968500,   0.30000001};
    const std::vector<int> precisions = {6, 0, 1, 3, 15, 16, 17};
    std::vector<std::string> expected;
    for (const int precision : precisions) {
        for (const double value : values) {
            logger.any() << std::setprecision(precision) << value << std::endl;
            // A new stream for each value, so no setting carries over into the expected text.
            std::ostringstream fresh;
            fresh << std::setprecision(precision) << value;
            expected.push_back(fresh.str());
        }
    }
    EXPECT_EQ(lines(), expected);
}

// "first" stays in the line buffer until the next std::endl, so the next statement continues it.
// The last line is above the logger's level and leaves nothing behind.
TEST_F(LoggerTest, LineWithoutEndlRunsIntoTheNext) {
    logger.setFlags(0);
    logger.any() << "first";
    logger.debug() << "second" << std::endl;
    logger.setLevel(kiv::kLogError);
    logger.debug() << "disabled" << std::endl;
    EXPECT_EQ(lines(), std::vector<std::string>{"firstsecond"});
}

TEST_F(LoggerTest, FailedDestinationCostsOnlyItsOwnLine) {
    logger.setFlags(0);
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    logger.getRoll()->init(dir / "blocker/sub/line", 10485760, 3);
    // The folder cannot be made because blocker is a file. The line is lost without an exception,
    // and after a new init the logger writes again, without bringing "lost" back.
    EXPECT_NO_THROW(logger.any() << "lost" << std::endl);
    logger.getRoll()->init(dir / "line", 10485760, 3);
    logger.any() << "kept" << std::endl;
    EXPECT_EQ(lines(), std::vector<std::string>{"kept"});
}

// Writes a line from its destructor. Made on a thread before that thread's first line, it is
// destroyed after the thread's own line builder: its line is written after that builder went, as
// an exit handler's line on the main thread is.
struct LateWriter {
    FrameworkLogger* logger = nullptr;
    ~LateWriter() {
        // The pointer stays null on a thread that never set it, and then nothing is written.
        if (logger != nullptr) logger->any() << "late" << std::endl;
    }
};

TEST_F(LoggerTest, LineWrittenAfterTheThreadsBuilderWentArrivesWhole) {
    logger.setFlags(0);
    std::thread writer([this] {
        // Constructed before the first log statement of the thread; thread_local objects are
        // destroyed in reverse order, which puts this destructor after the builder's.
        thread_local LateWriter late;
        late.logger = &logger;
        logger.any() << "early" << std::endl;
    });
    // The thread's thread_local objects are destroyed before join returns, so "late" is already in
    // the file when it is read.
    writer.join();
    EXPECT_EQ(lines(), (std::vector<std::string>{"early", "late"}));
}

}  // namespace
