#pragma once
// A small deterministic market for the data tests: market SH (trade market CS), two stocks and a
// symbol too long for a bar key, three trade days around a weekday holiday (Thursday 20240104),
// 1-minute and daily bars from a formula, one suspended day, and factors of ftype 5, 4 and 10.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/bar.h"
#include "protocol/basedata.h"
#include "protocol/factor.h"

namespace market_fixture {

inline const std::string kMarket = "SH";
inline const std::string kTradeMarket = "CS";
inline const std::string kStockA = "600000.SH";
inline const std::string kStockB = "600001.SH";
inline const std::string kLongSymbol = "600002.SH.LONGSYM";  // 17 bytes
inline constexpr int32_t kHoliday = 20240104;
inline constexpr int32_t kSuspendedDate = 20240103;  // kStockB has no bars that day

std::vector<int32_t> tradeDates();          // 20240102, 20240103, 20240105
std::vector<std::string> symbols();         // the two stocks and the long symbol
bool isSuspended(const std::string& symbol, int32_t date);

// 09:30 + n minutes of the trade date in China time, as ms since the epoch.
int64_t sessionMs(int32_t date, int32_t minuteOfDay);
// One bar from the formula; the same arguments always give the same bar.
algo::KBar bar(const std::string& symbol, int32_t date, int64_t timeStop);
// 240 one-minute bars per trade day (none on a suspended day), in time order.
std::vector<algo::KBar> minuteBars(const std::string& symbol);
// One daily bar per trade day (none on a suspended day).
std::vector<algo::KBar> dailyBars(const std::string& symbol);

// "pe_daily" ftype 5, "revenue" ftype 4 with two named fields, "holders" ftype 10 (frames).
std::vector<algo::Factor> factors();
// The reference-data stand-in's record: instruments, calendar and factors.
algo::DataBase dataBase();

}  // namespace market_fixture
