/*
 * Computes the whole test market from constants, without stored state or random numbers, so
 * repeated calls agree. minuteBars and dailyBars walk tradeDates, skip a suspended day, turn a
 * minute offset into a stamp with sessionMs and pass it to bar, which derives the figures from
 * symbol, date and stamp. dataBase builds the matching reference record and attaches the factors.
 */
#include "tests/support/market/market_fixture.h"

#include <ctime>

namespace market_fixture {
namespace {

constexpr int64_t kChinaOffsetMs = 8LL * 3600 * 1000;

// timegm reads the fields as UTC, so the machine's zone has no effect. 20240103 splits into year
// 124 (counted from 1900), month 0 and day 3.
int64_t midnightUtcMs(int32_t date) {
    std::tm tm{};
    tm.tm_year = date / 10000 - 1900;
    tm.tm_mon = date / 100 % 100 - 1;
    tm.tm_mday = date % 100;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace

std::vector<int32_t> tradeDates() { return {20240102, 20240103, 20240105}; }

std::vector<std::string> symbols() { return {kStockA, kStockB, kLongSymbol}; }

bool isSuspended(const std::string& symbol, int32_t date) { return symbol == kStockB && date == kSuspendedDate; }

// minuteOfDay counts from 09:30, not from midnight: 0 on 20240102 is 01:30 UTC.
int64_t sessionMs(int32_t date, int32_t minuteOfDay) {
    return midnightUtcMs(date) - kChinaOffsetMs + (9LL * 60 + 30 + minuteOfDay) * 60 * 1000;
}

algo::KBar bar(const std::string& symbol, int32_t date, int64_t timeStop) {
    const double base = symbol == kStockA ? 10.0 : symbol == kStockB ? 20.0 : 5.0;
    // The minute number modulo 97 gives a step of 0.00 to 0.96. 09:31 on 20240102 is minute
    // 28402651, remainder 81, so kStockA opens at 10.81 and closes at 10.82.
    const double step = static_cast<double>((timeStop / 60000) % 97) / 100.0;
    algo::KBar k;
    k.symbol = symbol;
    k.tradeDate = date;
    k.timeStop = timeStop;
    k.open = base + step;
    k.close = base + step + 0.01;
    k.high = k.close + 0.02;
    k.low = k.open - 0.02;
    // Depends on the date alone: 200, 300 and 500 on the three trade days.
    k.volume = 100.0 * static_cast<double>(date % 7 + 1);
    k.turnover = k.volume * k.close;
    k.totalVolume = k.volume * 2;
    k.totalTurnover = k.turnover * 2;
    k.preClose = base;
    k.settle = k.close;
    k.preSettle = base;
    return k;
}

std::vector<algo::KBar> minuteBars(const std::string& symbol) {
    std::vector<algo::KBar> bars;
    for (int32_t date : tradeDates()) {
        if (isSuspended(symbol, date)) continue;
        for (int32_t m = 1; m <= 240; ++m) {
            // Bar 121 becomes minute 211, which is 13:01, and bar 240 becomes 330, which is 15:00.
            const int32_t minute = m <= 120 ? m : m + 90;  // the lunch break 11:30-13:00
            bars.push_back(bar(symbol, date, sessionMs(date, minute)));
        }
    }
    return bars;
}

std::vector<algo::KBar> dailyBars(const std::string& symbol) {
    std::vector<algo::KBar> bars;
    for (int32_t date : tradeDates()) {
        // Minute 330 is also the stamp of the day's last minute bar, so the daily bar equals that
        // bar and does not sum up the day.
        if (!isSuspended(symbol, date)) bars.push_back(bar(symbol, date, sessionMs(date, 330)));
    }
    return bars;
}

std::vector<algo::Factor> factors() {
    algo::Factor daily;
    daily.name = "pe_daily";
    daily.ftype = 5;
    daily.description = "price to earnings";
    algo::Factor revenue;
    revenue.name = "revenue";
    revenue.ftype = 4;
    // Index 1 is listed before index 0, so array position and index disagree here.
    revenue.tableFieldInfo = R"({"fieldInfo": [{"index": 1, "type": 2, "name": "amount"},
                                               {"index": 0, "type": 1, "name": "kind", "enumType": 3}]})";
    algo::Factor holders;
    holders.name = "holders";
    holders.ftype = 10;
    holders.tableFieldInfo = R"({"fieldInfo": [{"index": 0, "type": 3, "name": "holder"},
                                               {"index": 1, "type": 2, "name": "ratio"}]})";
    return {daily, revenue, holders};
}

algo::DataBase dataBase() {
    algo::DataBase db;
    for (const std::string& symbol : symbols()) {
        algo::RefData ref;
        ref.symbol = symbol;
        ref.exchange = kMarket;
        db.refDatas.push_back(ref);
    }
    // Counting dates as plain integers works because the range stays within one month. The holiday
    // gets a record too, with state 0.
    for (int32_t date = 20240102; date <= 20240105; ++date) {
        algo::TradingDay day;
        day.tradeMarket = kTradeMarket;
        day.tradeDate = std::to_string(date);
        day.state = date == kHoliday ? 0 : 1;
        db.tradingDays.push_back(day);
    }
    db.factors = factors();
    return db;
}

}  // namespace market_fixture
