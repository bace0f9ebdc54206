// The back-test window of the user's choice: the stand-in started with --start and --end runs its
// local back-test over exactly those trade dates, through the console program, whatever dates
// the configuration asks for; dates that name no window are refused with one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "support/process/program_run.h"
#include "tests/framework/log/log_test_util.h"

namespace {

using cli_test::CliRun;
using cli_test::StandIns;

constexpr const char* kToken = "window-token";
// The generated market of 12 trade days: 20240108, 20240109, 20240111 (20240110 is its
// holiday), 20240112, 20240115 ... 20240119, 20240122 ... 20240124.
constexpr int kDays = 12;

// Builds the run's JSON by joining text. The dates go in without quotes and so become numbers, as
// in "start_date": 20240109; an empty start or end would leave invalid JSON, which is why the
// caller fills in the window's dates first.
std::string configuration(const std::string& dir, const std::string& url, const std::string& instance,
                          const std::string& start, const std::string& end) {
    return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url +
           "\", \"cache\": \"file://" + dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir +
           "/log\", \"loglevel\": \"WARN\", \"instance_id\": \"" + instance + "\", \"local_replay\": true, " +
           "\"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], \"mode\": \"both\", \"bars\": " +
           "[{\"interval\": \"1min\", \"count\": 20}], \"backtest\": {\"start_date\": " + start +
           ", \"end_date\": " + end + ", \"cash\": {\"CS\": 1000000}}}}";
}

// The probe's "replayed <date> <groups>" lines.
std::vector<std::string> replayedDays(const std::string& out) {
    std::vector<std::string> days;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The prefix is 9 characters long, so "replayed 20240109 240" is kept as "20240109 240",
        // the form the cases list.
        if (line.rfind("replayed ", 0) == 0) days.push_back(line.substr(9));
    }
    return days;
}

// The figure of a line of the result table, e.g. "交易日数　" -> "4".
std::string resultFigure(const std::string& out, const std::string& label) {
    // Takes the first occurrence of the label; without one the result is empty, which matches no
    // expected count.
    const size_t at = out.find(label);
    if (at == std::string::npos) return "";
    // Reads the next whitespace-separated word after the label. The label passed in ends with a
    // full-width space, which stream extraction would not skip, so it has to be part of the label.
    std::istringstream rest(out.substr(at + label.size()));
    std::string figure;
    rest >> figure;
    return figure;
}

TEST(BackTestWindow, TheStandInsWindowIsRunDayForDay) {
    struct Case {
        std::string name;
        std::vector<std::string> options;  // of the stand-in
        std::string configuredStart;       // empty: the window's own dates
        std::string configuredEnd;
        std::vector<std::string> days;  // "<date> <quote groups>", as the strategy saw them
    };
    // Each list of days is written out in full, so a skipped holiday, a lost edge day or an extra
    // day fails the comparison. In the first case the window spans seven calendar days but holds
    // four trade dates.
    const Case cases[] = {
        {"over a holiday and a weekend", {"--start", "20240109", "--end", "20240115"}, "", "",
         {"20240109 240", "20240111 240", "20240112 240", "20240115 240"}},
        {"configured dates yield to the window", {"--start", "20240111", "--end", "20240112"}, "20240108", "20240124",
         {"20240111 240", "20240112 240"}},
        {"the market's first day alone", {"--start", "20240108", "--end", "20240108"}, "", "", {"20240108 240"}},
        {"start only: to the market's last day", {"--start", "20240122"}, "", "",
         {"20240122 240", "20240123 240", "20240124 240"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv_test::TempDir dir;
        StandIns standIns(dir.path(), kToken, kDays, c.options);
        const std::string url = standIns.loginUrl();
        ASSERT_FALSE(url.empty()) << kiv_test::readFile(dir / "standin.err");
        const std::vector<std::string> window = standIns.localBackTest();
        ASSERT_EQ(window.size(), 3u) << kiv_test::readFile(dir / "standin.out");
        // The expected window comes from the listed days: the first 8 characters of "20240109 240"
        // are the date.
        const std::string first = c.days.front().substr(0, 8), last = c.days.back().substr(0, 8);
        EXPECT_EQ(window, (std::vector<std::string>{"DEMOLOCALBI", first, last}));
        // Without configured dates the configuration repeats the window, so the two agree and no
        // warning is due.
        const std::string start = c.configuredStart.empty() ? window[1] : c.configuredStart;
        const std::string end = c.configuredEnd.empty() ? window[2] : c.configuredEnd;
        std::ofstream(dir / "run.json") << configuration(dir.path(), url, window[0], start, end);
        CliRun run(dir.path(), {"tavrin_cli", "-u", "u1", "-p", "unused", "-s",
                                std::string(TAVRIN_CLI_PROBES) + "/libprobe_run_log.so", "-c", "run.json"});
        // The output is compared only after the program has ended with status 0; otherwise the
        // case stops here and shows both streams.
        ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
        EXPECT_EQ(replayedDays(run.out()), c.days) << run.out();
        EXPECT_EQ(resultFigure(run.out(), "交易日数　"), std::to_string(c.days.size())) << run.out();
        // In the second case this reads from 20240111 to 20240112, not the configured 20240108 to
        // 20240124.
        const std::string warning = "warning: the platform runs back-test DEMOLOCALBI from " + first + " to " + last +
                                    ", not the configured " + start + " to " + end;
        // Looks for the whole line, so a warning with other dates or wording does not count.
        const bool warned = std::find(run.lines().begin(), run.lines().end(), warning) != run.lines().end();
        // Checks both directions: the warning must appear when the configured dates differ and
        // must be absent when they match.
        EXPECT_EQ(warned, !c.configuredStart.empty()) << run.err();
    }
}

TEST(BackTestWindow, DatesThatNameNoWindowAreRefusedWithOneLine) {
    struct Case {
        std::vector<std::string> options;
        std::string line;  // all of standard error
    };
    // The dates in this text follow from kDays: the twelfth trade date is 20240124. Changing kDays
    // means changing this text and the cases below.
    const std::string market = "the generated market, 20240108 to 20240124 (--days N for more trade dates)";
    const std::string notTradeDate = "is not a trade date of the generated market (--trade-dates lists them)";
    const std::string usage =
        "usage: tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH] [--days N] [--symbols N] "
        "[--start DATE] [--end DATE] [--trade-dates] | --expected";
    // The cases go from form to meaning: text that is no calendar date, such as 20240231 or the
    // seven-digit 2024011; dates outside the market; dates inside it without trading, such as the
    // holiday 20240110 and Saturday 20240113; a start after the end; and bad options, which get
    // the usage line.
    const Case cases[] = {
        {{"--start", "2024-01-09"}, "--start 2024-01-09 is not a date YYYYMMDD"},
        {{"--end", "20240231"}, "--end 20240231 is not a date YYYYMMDD"},
        {{"--end", "2024011"}, "--end 2024011 is not a date YYYYMMDD"},
        {{"--start", "20240105"}, "--start 20240105 is outside " + market},
        {{"--end", "20240125"}, "--end 20240125 is outside " + market},
        {{"--start", "20240110"}, "--start 20240110 " + notTradeDate},
        {{"--end", "20240113"}, "--end 20240113 " + notTradeDate},
        {{"--start", "20240116", "--end", "20240111"}, "the back-test window's start 20240116 is after its end 20240111"},
        // The default start, the market's seventh trade date, is after this end.
        {{"--end", "20240111"}, "the back-test window's start 20240117 is after its end 20240111"},
        {{"--start"}, usage},
        {{"--t0"}, usage},  // no such market: the engine's stocks settle the CS way whatever the lots say
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        kiv_test::TempDir dir;
        // The market size is passed explicitly, so the bounds named in the messages do not depend
        // on the program's default.
        std::vector<std::string> args{"tavrin_standin", "--days", std::to_string(kDays)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const program_run::Outcome run = program_run::run(TAVRIN_STANDIN, args, dir.path());
        EXPECT_EQ(run.status, 2);
        // Compares all of standard error, so a second line or a missing newline fails as well.
        EXPECT_EQ(run.err, c.line + "\n");
        // A refused start must print nothing on standard output.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
