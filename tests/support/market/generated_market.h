#pragma once
// A generated market of any size for the back-test's stand-ins, tests and benchmarks: stocks of
// market CS (exchange SSE, lot 100, T+1 unless T+0 is asked for, price tick 0.01), a calendar of
// weekdays with one holiday, the stock sessions 09:30-11:30 and 13:00-15:00 China time, and
// seeded 1-minute and daily bars. The same options always give the same market.
//
//   generated_market::Options options;            // 20 trade days, 4 symbols
//   options.days = 250;  options.symbols = 50;
//   for (const std::string& symbol : generated_market::symbols(options))
//       bars = generated_market::minuteBars(options, symbol);   // 240 per trade day
//
// Prices walk from 10.00 + the symbol's index in steps of at most 0.3 %, rounded to the tick and
// never below 1.00, so the moving averages of the example strategy cross several times a day.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/bar.h"
#include "protocol/basedata.h"

namespace generated_market {

struct Options {
    int32_t days = 20;
    int32_t symbols = 4;
    int32_t firstDate = 20240108;  // a Monday, after the shared fixtures' dates
    bool tPlusZero = false;
    uint32_t seed = 20240108;
};

// Bounds on the options a command line may ask for.
constexpr int32_t kMaxDays = 2500;
constexpr int32_t kMaxSymbols = 1000;
constexpr int32_t kBarsPerDay = 240;

// The weekday that is not a trade date: the third weekday from firstDate.
int32_t holiday(const Options& options);
// `days` weekdays from firstDate, without the holiday.
std::vector<int32_t> tradeDates(const Options& options);
// "600100.CS", "600101.CS", ...
std::vector<std::string> symbols(const Options& options);

// 09:30 China time + `minutes`, as epoch milliseconds.
int64_t sessionMs(int32_t date, int32_t minutes);
// The 240 bars of every trade date, time stops 09:31 ... 11:30 and 13:01 ... 15:00.
std::vector<algo::KBar> minuteBars(const Options& options, const std::string& symbol);
// One bar per trade date from that day's minutes, time stop 15:00 less one second.
std::vector<algo::KBar> dailyBars(const Options& options, const std::string& symbol);

// The reference data's record: instruments, the CS calendar (holiday with state 0) and session.
algo::DataBase dataBase(const Options& options);

}  // namespace generated_market
