/*
 * Generates a repeatable stock market from the options: a weekday calendar with one holiday,
 * numbered symbols, and random-walk minute bars that are folded into daily bars. Calendar, bars
 * and reference record all derive from weekdays(), so they agree on which days trade. There is no
 * stored state: each call recomputes its result, and dailyBars regenerates the minute bars it
 * folds. Dates are yyyymmdd integers and bar times are UTC milliseconds.
 */
#include "tests/support/market/generated_market.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

namespace generated_market {
namespace {

// China time is UTC+8 all year, so a fixed offset is enough.
constexpr int64_t kChinaOffsetMs = 8LL * 3600 * 1000;
constexpr int32_t kFirstSymbol = 600100;

std::tm civil(int32_t date) {
    std::tm tm{};
    tm.tm_year = date / 10000 - 1900;
    tm.tm_mon = date / 100 % 100 - 1;
    tm.tm_mday = date % 100;
    return tm;
}

// timegm reads the fields as UTC, so results don't depend on the machine's time zone. This is
// midnight UTC of the date; sessionMs shifts it to China time.
int64_t midnightUtcSeconds(int32_t date) {
    std::tm tm = civil(date);
    return static_cast<int64_t>(timegm(&tm));
}

int32_t dateOf(int64_t utcSeconds) {
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool isWeekday(int32_t date) {
    const std::time_t t = static_cast<std::time_t>(midnightUtcSeconds(date));
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm.tm_wday != 0 && tm.tm_wday != 6;
}

// UTC days are 86400 seconds long, so adding one crosses month ends properly: 20240131 gives
// 20240201.
int32_t nextDate(int32_t date) { return dateOf(midnightUtcSeconds(date) + 86400); }

// Weekdays from firstDate until `count` of them are not the holiday; the holiday included.
std::vector<int32_t> weekdays(const Options& options, int32_t count) {
    std::vector<int32_t> days;
    int32_t trading = 0;
    for (int32_t date = options.firstDate; trading < count; date = nextDate(date)) {
        if (!isWeekday(date)) continue;
        days.push_back(date);
        // The third weekday is the holiday: it is listed but not counted. A count of 3 therefore
        // gives four days, while a count of 2 stops before reaching it.
        if (days.size() != 3) ++trading;
    }
    return days;
}

// Rounds to the 0.01 tick and never goes below 1.0, which keeps a falling walk positive.
double roundToTick(double price) { return std::max(1.0, std::round(price * 100.0) / 100.0); }

int32_t symbolIndex(const std::string& symbol) { return std::stoi(symbol.substr(0, 6)) - kFirstSymbol; }

}  // namespace

// Asks for 3 trading days whatever options.days says, so index 2 exists even for a shorter
// calendar.
int32_t holiday(const Options& options) { return weekdays(options, 3).at(2); }

std::vector<int32_t> tradeDates(const Options& options) {
    std::vector<int32_t> days = weekdays(options, std::clamp(options.days, 0, kMaxDays));
    if (days.size() >= 3) days.erase(days.begin() + 2);
    return days;
}

std::vector<std::string> symbols(const Options& options) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < std::clamp(options.symbols, 0, kMaxSymbols); ++i) {
        names.push_back(std::to_string(kFirstSymbol + i) + ".CS");
    }
    return names;
}

// Counts minutes from the 09:30 China open, with no allowance for lunch: 0 is 01:30 UTC and 330 is
// 15:00 in China.
int64_t sessionMs(int32_t date, int32_t minutes) {
    return midnightUtcSeconds(date) * 1000 - kChinaOffsetMs + (9LL * 60 + 30 + minutes) * 60 * 1000;
}

std::vector<algo::KBar> minuteBars(const Options& options, const std::string& symbol) {
    const int32_t index = symbolIndex(symbol);
    // Each symbol gets its own seed, so its bars don't depend on which other symbols are
    // generated. Every bar draws its price step and then its volume; changing that order or adding
    // a draw changes all later bars.
    std::mt19937 random(options.seed * 7919u + static_cast<uint32_t>(index));
    std::uniform_real_distribution<double> step(-0.003, 0.003);
    double price = 10.0 + index;
    std::vector<algo::KBar> bars;
    for (int32_t date : tradeDates(options)) {
        const double preClose = price;
        double volumeSoFar = 0;
        double turnoverSoFar = 0;
        for (int32_t m = 1; m <= kBarsPerDay; ++m) {
            // Bars are stamped with their end: m 120 ends at 11:30, and m 121 becomes minute 211,
            // ending at 13:01.
            const int32_t minute = m <= 120 ? m : m + 90;  // the lunch break 11:30-13:00
            algo::KBar k;
            k.symbol = symbol;
            k.tradeDate = date;
            k.timeStop = sessionMs(date, minute);
            // The price carries over from bar to bar and day to day, so a bar opens at the
            // previous close and a day's first open equals its preClose.
            k.open = roundToTick(price);
            price = roundToTick(price * (1.0 + step(random)));
            k.close = price;
            k.high = roundToTick(std::max(k.open, k.close) + 0.01);
            k.low = roundToTick(std::min(k.open, k.close) - 0.01);
            // Whole lots of 100, from 1000 to 9900 shares.
            k.volume = 100.0 * static_cast<double>(10 + random() % 90);
            k.turnover = k.volume * k.close;
            volumeSoFar += k.volume;
            turnoverSoFar += k.turnover;
            k.totalVolume = volumeSoFar;
            k.totalTurnover = turnoverSoFar;
            k.preClose = preClose;
            k.settle = k.close;
            k.preSettle = preClose;
            bars.push_back(k);
        }
    }
    return bars;
}

std::vector<algo::KBar> dailyBars(const Options& options, const std::string& symbol) {
    const std::vector<algo::KBar> minutes = minuteBars(options, symbol);
    std::vector<algo::KBar> days;
    // Relies on minuteBars giving exactly kBarsPerDay bars per trade day, so each block is one
    // day.
    for (size_t first = 0; first + kBarsPerDay <= minutes.size(); first += kBarsPerDay) {
        const algo::KBar& open = minutes[first];
        const algo::KBar& close = minutes[first + kBarsPerDay - 1];
        // Starting from the last minute bar keeps the day's close, settle, preClose and running
        // totals; the fields that span the day are replaced below.
        algo::KBar day = close;
        // One second before the 15:00 close, so 14:59:59, unlike the last minute bar.
        day.timeStop = sessionMs(close.tradeDate, 330) - 1000;
        day.open = open.open;
        day.high = open.high;
        day.low = open.low;
        for (size_t i = first; i < first + kBarsPerDay; ++i) {
            day.high = std::max(day.high, minutes[i].high);
            day.low = std::min(day.low, minutes[i].low);
        }
        day.volume = close.totalVolume;
        day.turnover = close.totalTurnover;
        days.push_back(day);
    }
    return days;
}

algo::DataBase dataBase(const Options& options) {
    algo::DataBase db;
    const int32_t off = holiday(options);
    for (int32_t date : weekdays(options, std::clamp(options.days, 0, kMaxDays))) {
        algo::TradingDay day;
        day.tradeMarket = "CS";
        day.tradeDate = std::to_string(date);
        // The holiday stays in the list with state 0; tradeDates leaves it out.
        day.state = date == off ? 0 : 1;
        db.tradingDays.push_back(day);
    }
    for (const std::string& symbol : symbols(options)) {
        algo::RefData ref;
        ref.symbol = symbol;
        ref.name = symbol;
        ref.exchange = "SSE";
        ref.marketName = "CS";
        ref.tradeMarket = "CS";
        ref.currency = "CNY";
        ref.lotSize = 100;
        ref.minOrderVolume = 100;
        ref.tplus = options.tPlusZero ? 0 : 1;
        ref.priceTick = 0.01;
        ref.shortSellable = false;
        ref.listDate = 20000101;
        db.refDatas.push_back(ref);
    }
    algo::MarketOpenSession session;
    session.marketName = "CS";
    session.exchange = "SSE";
    session.openDateInfo.startTime = 0;
    session.openDateInfo.endTime = 86400;
    session.openDateInfo.openTime = 34200;
    session.openDateInfo.closeTime = 54000;
    // Seconds of the day as start, end and trading flag, covering 0 to 86400 without gaps: 34200
    // is 09:30, 41400 is 11:30, 46800 is 13:00 and 54000 is 15:00. The lunch gap must match the
    // one in minuteBars.
    const int64_t slots[][3] = {{0, 34200, 0}, {34200, 41400, 1}, {41400, 46800, 0}, {46800, 54000, 1}, {54000, 86400, 0}};
    for (const auto& [start, end, trading] : slots) {
        algo::TimeSlot slot;
        slot.startTime = start;
        slot.endTime = end;
        slot.isTrading = trading != 0;
        session.openDateInfo.timeSlots.push_back(slot);
    }
    db.marketSessions.push_back(session);
    return db;
}

}  // namespace generated_market
