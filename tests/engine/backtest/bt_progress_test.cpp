// The replay's progress line: in place on a terminal, a line per passed tenth elsewhere, ended
// once at 100 %.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/backtest/bt_progress.h"

namespace {

// Feeds rows of replay days to a BTProgressLine that writes into a string stream, as a terminal or
// not, and compares the text it leaves. The speed in a line is bars over elapsed time, both
// counted from the start of the replay: 960 bars in 40 ms read as 24000 bars/s.
struct Day {
    const char* date;
    int32_t percent;
    int64_t bars;
    int64_t elapsedMs;
};

std::string written(bool terminal, const std::vector<Day>& days) {
    std::ostringstream out;
    algo::BTProgressLine line(out, terminal);
    for (const Day& day : days) line.onDay(day.date, day.percent, day.bars, day.elapsedMs);
    return out.str();
}

TEST(BTProgressLine, InPlaceOnATerminalByTenthsElsewhere) {
    // Seven days of a 20-day run, then one past its end (the line is finished by then).
    const std::vector<Day> days = {{"20240102", 5, 480, 0},      {"20240103", 10, 960, 40},
                                   {"20240104", 15, 1440, 60},   {"20240105", 35, 3360, 120},
                                   {"20240108", 40, 3840, 160},  {"20240109", 95, 9120, 400},
                                   {"20240110", 100, 9600, 500}, {"20240111", 100, 10080, 510}};
    // The day at 15 % passes no new tenth and stays silent; the step from 15 to 35 passes two
    // tenths but gives one line.
    EXPECT_EQ(written(false, days),
              "replay 20240103: 10 % of the trade days, 24000 bars/s\n"
              "replay 20240105: 35 % of the trade days, 28000 bars/s\n"
              "replay 20240108: 40 % of the trade days, 24000 bars/s\n"
              "replay 20240109: 95 % of the trade days, 22800 bars/s\n"
              "replay 20240110: 100 % of the trade days, 19200 bars/s\n");
    const std::string terminal = written(true, days);
    // rfind from position 0 matches only at the start of the text. The first day has 0 ms elapsed,
    // so its line carries no speed.
    EXPECT_EQ(terminal.rfind("\rreplay 20240102: 5 % of the trade days\033[K\rreplay 20240103: 10 % of the trade "
                             "days, 24000 bars/s\033[K",
                             0),
              0u)
        << terminal;
    // 59 is the length of the expected last line, with the carriage return, the escape bytes and
    // the newline counted.
    EXPECT_EQ(terminal.substr(terminal.size() - 59),
              "\rreplay 20240110: 100 % of the trade days, 19200 bars/s\033[K\n");
    // Eight days give seven redraws: the second day at 100 % adds none.
    EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\r'), 7);
}

TEST(BTProgressLine, ARunShorterThanTenDaysShowsEveryDay) {
    // Steps of 50 % pass a new tenth each time, so neither day is left out.
    EXPECT_EQ(written(false, {{"20240102", 50, 240, 10}, {"20240103", 100, 480, 20}}),
              "replay 20240102: 50 % of the trade days, 24000 bars/s\n"
              "replay 20240103: 100 % of the trade days, 24000 bars/s\n");
}

}  // namespace
