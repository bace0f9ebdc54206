/*
 * Answers calendar and session questions from reference data: which dates trade, which session an
 * instant falls in, when trading starts next, and where bars begin and end. The constructor fills
 * the lookup maps and the const methods only read them; what changes later is the memo of bar time
 * stops, which has its own lock. Session clocks are seconds from midnight of the trade date,
 * negative for the evening before. Date queries build on findTradingDays and forEachTradingDay,
 * while session work goes from findEntry to a table, to absolute instants, to bars.
 */
#include "data/refdata/market_session_tool.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "data/refdata/wex_exception.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/print.h"
#include "tavrin/time_util.h"

namespace Tavrin {
namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kDayMs = 86400000;
// Period windows are at most this many calendar days, so count x length cannot overflow a date.
constexpr int64_t kMaxWindowDays = 400000;
// A trade date's bars cover at most this long: an evening open placed after a previous trading
// day years back (corrupt calendars) would otherwise ask for millions of bars.
constexpr int64_t kMaxBarDayMs = 31 * kDayMs;
// Session clocks beyond a week either way are corrupt; they would overflow instant arithmetic.
constexpr int64_t kMaxClockSeconds = 7 * kDaySeconds;

bool clockInRange(int64_t seconds) { return seconds >= -kMaxClockSeconds && seconds <= kMaxClockSeconds; }

// One bad clock rejects the table as a whole, slots included, because later code multiplies and
// adds these values without checking again.
bool tableInRange(const algo::OpenDateInfo& table) {
    if (!clockInRange(table.startTime) || !clockInRange(table.endTime) || !clockInRange(table.openTime) ||
        !clockInRange(table.closeTime))
        return false;
    return std::all_of(table.timeSlots.begin(), table.timeSlots.end(), [](const algo::TimeSlot& slot) {
        return clockInRange(slot.startTime) && clockInRange(slot.endTime);
    });
}

// A YYYYMMDD computation on a date that may be anything, kept inside int32.
int32_t clampDate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int64_t dateMs(int32_t date) { return TimeUtil::date_to_ms(std::to_string(date)); }

bool isWeekend(int32_t date) {
    const int32_t weekday = TimeUtil::date_to_weekday(std::to_string(date));
    return weekday == 0 || weekday == 6;
}

// The search starts at the day after date, so a Friday gives Monday. Holidays are not considered.
int32_t nextWeekday(int32_t date) {
    int32_t day = TimeUtil::next_date(date);
    for (int i = 0; i < 7 && isWeekend(day); ++i) day = TimeUtil::next_date(day);
    return day;
}

std::string clockText(int64_t seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

const MarketSessionTool::TradingDayMap& emptyCalendar() {
    static const MarketSessionTool::TradingDayMap empty;
    return empty;
}

// The reservation is capped at the calendar's size, so a huge count costs no memory. wanted must
// not be negative: the cast to size_t would make it enormous.
std::vector<int32_t> reservedList(const MarketSessionTool::TradingDayMap& days, int64_t wanted) {
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(std::min<int64_t>(wanted, static_cast<int64_t>(days.size()))));
    return out;
}

void rejectNegativeCount(int32_t count) {
    if (count < 0) throw std::length_error("vector<T> too long");
}

}  // namespace

int64_t MarketSessionInfo::absStartMs() const { return (startsecond + dateMs(tradedate) / 1000) * 1000; }
int64_t MarketSessionInfo::absCloseMs() const { return (closesecond + dateMs(tradedate) / 1000) * 1000; }

std::string MarketSessionInfo::toString() const {
    return "type=" + std::to_string(type) + ",istradedate=" + (istradedate ? "1" : "0") +
           ",istrading=" + (istrading ? "1" : "0") + ",tradedate=" + std::to_string(tradedate) +
           ",startsecond=" + std::to_string(startsecond) + ",closesecond=" + std::to_string(closesecond) +
           ",starttime=" + starttime + ",closetime=" + closetime +
           ",absstarttime=" + TimeUtil::ms_to_time_string(absStartMs()) +
           ",absclosetime=" + TimeUtil::ms_to_time_string(absCloseMs()) + ",";
}

// Time stops by (session table, trade market, start, end, span). Bounded by the stops held: one
// takes a map node of some 48 bytes and 16 bytes of columns, so the memo stays near 16 MB.
class BarTimeStopMemo {
  public:
    using Key = std::tuple<const SessionTableEntry*, std::string, int32_t, int32_t, int32_t>;
    static constexpr size_t kMaxStops = size_t{1} << 18;

    // A hit moves its key to the front of order_, so even a lookup needs the lock. splice relinks
    // the node without invalidating the iterator kept in entries_. The caller shares ownership of
    // the result, so a later eviction cannot free it under them.
    std::shared_ptr<const BarTimeStops> find(const Key& key) {
        std::lock_guard guard(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second.second);
        return found->second.first;
    }

    // Results above the whole budget are not kept. That also makes the eviction loop end: once
    // everything is evicted held_ is 0 and the new entry fits, so order_.back() is not read on an
    // empty list.
    void put(const Key& key, const std::shared_ptr<const BarTimeStops>& stops) {
        if (stops->size() > kMaxStops) return;
        std::lock_guard guard(mutex_);
        if (entries_.count(key) > 0) return;  // another thread built it meanwhile
        while (held_ + stops->size() > kMaxStops) {
            const auto oldest = entries_.find(order_.back());
            held_ -= oldest->second.first->size();
            entries_.erase(oldest);
            order_.pop_back();
        }
        order_.push_front(key);
        // order_.begin() must already be the new key's node here, hence the push_front first.
        entries_.emplace(key, std::make_pair(stops, order_.begin()));
        held_ += stops->size();
    }

  private:
    std::mutex mutex_;
    std::list<Key> order_;  // most recently used first
    std::map<Key, std::pair<std::shared_ptr<const BarTimeStops>, std::list<Key>::iterator>>
        entries_;
    size_t held_ = 0;
};

// A session whose default table is out of range is dropped with its date tables, while a bad date
// table is dropped alone and that date falls back to the default. The maps are keyed
// market-exchange, or market-exchange-symbol when the session lists symbols.
MarketSessionTool::MarketSessionTool(const algo::DataBase& data)
    : timeStopMemo(std::make_shared<BarTimeStopMemo>()) {
    periodLengths = {{"W", 7}, {"M", 31}, {"Q", 92}, {"S", 183}, {"Y", 366}};
    size_t dropped = 0;
    for (const algo::MarketOpenSession& session : data.marketSessions) {
        if (!tableInRange(session.openDateInfo)) {
            ++dropped;
            continue;
        }
        SessionTableEntry entry;
        entry.defaultTable = session.openDateInfo;
        for (const auto& [text, table] : session.dateOpenInfos) {
            if (tableInRange(table))
                entry.byDate[kiv::RZ_Util::fromString<int>(text)] = table;
            else
                ++dropped;
        }
        const std::string base = session.marketName + "-" + session.exchange;
        if (session.symbols.empty()) {
            noNightSessionDates[base].insert(session.noNightDates.begin(), session.noNightDates.end());
            sessionTable[base] = entry;
            sessionOptions[base].insert(session.extDates.begin(), session.extDates.end());
        } else {
            for (const std::string& symbol : session.symbols) {
                const std::string key = base + "-" + symbol;
                noNightSessionDates[key].insert(session.noNightDates.begin(), session.noNightDates.end());
                sessionTable[key] = entry;
            }
        }
        int64_t& open = marketOpenSeconds[session.marketName];
        // 0 means not set yet, as operator[] creates the entry with it. Opens of 34200 and -10800
        // give -10800, so an evening open wins over a morning one. Date tables take no part.
        if (open == 0 || session.openDateInfo.openTime < open) open = session.openDateInfo.openTime;
        int64_t& close = marketCloseSeconds[session.marketName];
        if (session.openDateInfo.closeTime > close) close = session.openDateInfo.closeTime;
    }
    if (dropped > 0)
        KIV_CLOG("logic", error) << "MarketSessionTool dropped session tables with clocks out of range|count=" << dropped << std::endl;
    for (const algo::TradingDay& day : data.tradingDays) {
        // Dates in any other state are left out, so being in the map is what makes a date a
        // trading day for the methods below.
        if (day.state == 1) tradingDayMaps[day.tradeMarket][kiv::RZ_Util::fromString<int>(day.tradeDate)] = day;
    }
}

int64_t MarketSessionTool::get_market_open_time(const std::string& market) const {
    const auto found = marketOpenSeconds.find(market);
    if (found != marketOpenSeconds.end()) return found->second;
    KIV_CLOG("error", error) << "market open time not found!" << market << std::endl;
    return 0;
}

int64_t MarketSessionTool::get_market_open_time(const std::vector<std::string>& markets) const {
    int64_t result = 0;
    for (const std::string& market : markets) {
        const int64_t open = get_market_open_time(market);
        if (result == 0 || open < result) result = open;
    }
    return result;
}

int64_t MarketSessionTool::get_market_close_time(const std::string& market) const {
    const auto found = marketCloseSeconds.find(market);
    if (found != marketCloseSeconds.end()) return found->second;
    KIV_CLOG("error", error) << "market close time not found!" << market << std::endl;
    return 0;
}

int64_t MarketSessionTool::get_market_close_time(const std::vector<std::string>& markets) const {
    int64_t result = 0;
    for (const std::string& market : markets) {
        const int64_t close = get_market_close_time(market);
        if (result == 0 || close > result) result = close;
    }
    return result;
}

// With check set, a market without trading days and a date outside the calendar's first and last
// day both throw; a holiday inside that range passes. Without it an unknown market acts as an
// empty calendar, so callers find no days instead of failing.
const MarketSessionTool::TradingDayMap& MarketSessionTool::findTradingDays(const std::string& market,
                                                                           const std::vector<int32_t>& dates,
                                                                           bool check) const {
    const auto found = tradingDayMaps.find(market);
    if (!check) return found == tradingDayMaps.end() ? emptyCalendar() : found->second;
    if (found == tradingDayMaps.end() || found->second.empty())
        throw WexException("market invalid!!! market = '" + market + "'");
    const int32_t first = found->second.begin()->first;
    const int32_t last = found->second.rbegin()->first;
    for (int32_t date : dates) {
        if (date < first || date > last)
            throw WexException("date value out of range [" + market + ":" + std::to_string(first) + ", " +
                               std::to_string(date) + ", " + std::to_string(last) + "]");
    }
    return found->second;
}

bool MarketSessionTool::is_trade_date(int32_t date, const std::string& market, bool check) const {
    return findTradingDays(market, {date}, check).count(date) > 0;
}

bool MarketSessionTool::knowsMarket(const std::string& market) const {
    const auto found = tradingDayMaps.find(market);
    return found != tradingDayMaps.end() && !found->second.empty();
}

bool MarketSessionTool::is_not_trade_date(int32_t date, const std::string& market, bool check) const {
    return !is_trade_date(date, market, check);
}

// Strictly after date, whether or not date itself trades, and 0 when the calendar has no later
// day.
int32_t MarketSessionTool::get_next_trade_date(int32_t date, const std::string& market, bool check) const {
    const TradingDayMap& days = findTradingDays(market, {date}, check);
    const auto next = days.upper_bound(date);
    return next == days.end() ? 0 : next->first;
}

// lower_bound lands on date itself or the next trading day, so the entry before it is strictly
// earlier. 0 means there is none.
int32_t MarketSessionTool::get_prev_trade_date(int32_t date, const std::string& market, bool check) const {
    const TradingDayMap& days = findTradingDays(market, {date}, check);
    const auto at = days.lower_bound(date);
    return at == days.begin() ? 0 : std::prev(at)->first;
}

int32_t MarketSessionTool::get_nearest_trade_date(int32_t date, const std::string& market, bool before,
                                                  bool check) const {
    if (is_trade_date(date, market, check)) return date;
    return before ? get_prev_trade_date(date, market, false) : get_next_trade_date(date, market, false);
}

// From the close on, an instant counts to the next trading day. With a close of 54000, 14:59:59 on
// a trading day gives that day and 15:00:00 the next one. The result is 0 past the calendar's end.
int32_t MarketSessionTool::get_trade_date_by_market(int64_t ms, const std::string& market) const {
    const int32_t date = kiv::RZ_Util::fromString<int>(TimeUtil::get_date_from_ms(ms));
    const int64_t seconds = TimeUtil::ms_to_now_seconds(ms);
    if (is_trade_date(date, market, false) && seconds < get_market_close_time(market)) return date;
    return get_next_trade_date(date, market, false);
}

// Both bounds are included and their order sets the direction: start above end walks backwards. A
// visitor that returns false ends the walk.
void MarketSessionTool::forEachTradingDay(int32_t start, int32_t end, const std::string& market,
                                          const DateVisitor& visitor, bool check) const {
    const TradingDayMap& days = findTradingDays(market, {start, end}, check);
    const int32_t lower = std::min(start, end);
    const int32_t upper = std::max(start, end);
    if (start <= end) {
        for (auto it = days.lower_bound(lower); it != days.end() && it->first <= upper; ++it)
            if (!visitor(it->first)) return;
        return;
    }
    auto it = days.upper_bound(upper);
    while (it != days.begin()) {
        --it;
        if (it->first < lower || !visitor(it->first)) return;
    }
}

// Visits at most one trading day per period: the index-th from its start, or from its end when
// index is negative, so M with 1 is a month's first trading day and M with -1 its last. Periods
// with too few trading days give nothing, as do unknown letters. For W the index names a weekday
// instead.
void MarketSessionTool::forEachPeriodDay(int32_t a, int32_t b, const std::string& market, const TradePeriod& period,
                                         const DateVisitor& visitor, bool check) const {
    const std::string& letter = period.first;
    const int32_t index = period.second;
    if (letter == "W") {
        // -1 becomes 5 and -2 becomes 4, so -1 means Friday. When that weekday does not trade, the
        // week gives no date; no neighbour is taken instead.
        const int32_t weekday = index > 0 ? index : index + 6;
        forEachTradingDay(a, b, market, [&](int32_t day) {
            if (TimeUtil::date_to_weekday(std::to_string(day)) != weekday || day < a || day > b) return true;
            return visitor(day);
        }, check);
        return;
    }
    if (letter != "M" && letter != "Q" && letter != "S" && letter != "Y") return;
    const bool reversed = b < a;
    const int32_t lo = std::min(a, b);
    const int32_t hi = std::max(a, b);
    // Widened before negation, since the lowest int32 has no positive counterpart in int32.
    const int64_t wanted = index < 0 ? -static_cast<int64_t>(index) : index;
    if (wanted == 0) return;
    // The walk is widened to whole periods so that days are counted from a period's true start or
    // end; flush cuts the picks back to lo and hi. The arithmetic is on YYYYMMDD integers, where a
    // quarter is a step of 300.
    const int64_t y0 = lo / 10000 * 10000;
    const int64_t y1 = hi / 10000 * 10000;
    int64_t from = 0;
    int64_t to = 0;
    if (letter == "Y") {
        from = y0 + 101;
        to = y1 + 1231;
    } else if (letter == "S") {
        from = lo - (y0 + 101) > 599 ? y0 + 701 : y0 + 101;
        to = hi % 10000 <= 630 ? y1 + 630 : y1 + 1231;
    } else if (letter == "Q") {
        from = y0 + 101;
        for (int64_t n = lo - from; n > 299; n -= 300) from += 300;
        to = y1 + 1231;
        // For hi 20240515, n starts at 716 and two steps take the bound to 20240631. That is no
        // real date, but it only serves as an upper limit in integer comparisons.
        for (int64_t n = 1231 - hi % 10000; n > 299; n -= 300) to -= 300;
    } else {
        from = static_cast<int64_t>(lo) / 100 * 100 + 1;
        to = static_cast<int64_t>(hi) / 100 * 100 + 31;
    }
    const int32_t first = clampDate(from);
    const int32_t last = clampDate(to);
    // Going forward with -1, or backward with 1, the wanted day lies near the end of each walked
    // group, so the window has to slide. In the other two cases the first days walked are enough.
    const bool fromEnd = reversed != (index < 0);
    std::deque<int32_t> window;
    std::pair<int32_t, int32_t> group{-1, -1};
    bool stopped = false;
    // A group is complete only when the walk leaves it, so the pick waits until then. With wanted
    // 2 and fromEnd, days 1, 2, 3, 4 leave 3 and 4 in the window, and the front, 3, is the second
    // from last.
    auto flush = [&]() {
        if (static_cast<int64_t>(window.size()) != wanted) return true;
        const int32_t pick = fromEnd ? window.front() : window.back();
        if (pick >= lo && pick <= hi && !visitor(pick)) return false;
        return true;
    };
    forEachTradingDay(reversed ? last : first, reversed ? first : last, market, [&](int32_t day) {
        const std::string text = std::to_string(day);
        // The year belongs to the group, so that January of two years stays two groups.
        const std::pair<int32_t, int32_t> dayGroup{TimeUtil::date_to_year(text), TimeUtil::date_to(text, letter)};
        if (dayGroup == group) {
            if (fromEnd) {
                window.push_back(day);
                while (static_cast<int64_t>(window.size()) > wanted) window.pop_front();
            } else if (static_cast<int64_t>(window.size()) < wanted) {
                window.push_back(day);
            }
            return true;
        }
        if (!flush()) {
            stopped = true;
            return false;
        }
        window.assign(1, day);
        group = dayGroup;
        return true;
    }, check);
    // The last group has no successor to trigger its flush. A visitor that has stopped the walk
    // must not be called again.
    if (!stopped) flush();
}

std::vector<int32_t> MarketSessionTool::get_trade_dates(int32_t start, int32_t end, const std::string& market,
                                                        const TradePeriod& period, bool check) const {
    if (check && period.second == 0) throw WexException("period index mast not be 0!!!");
    const TradingDayMap& days = findTradingDays(market, {}, false);
    std::vector<int32_t> out = reservedList(days, static_cast<int64_t>(days.size()));
    auto collect = [&](int32_t day) {
        out.push_back(day);
        return true;
    };
    if (period.first == "D")
        forEachTradingDay(start, end, market, collect, check);
    else
        forEachPeriodDay(start, end, market, period, collect, check);
    out.shrink_to_fit();
    return out;
}

// Unlike get_trade_dates, this extends the later bound to the end of its period. With M, -1 and an
// end in mid-month, that month's last trading day can be returned although it lies after end. The
// walk is ascending whatever the order of start and end.
std::vector<int32_t> MarketSessionTool::get_match_dates(int32_t start, int32_t end, const std::string& market,
                                                        const TradePeriod& period) const {
    const std::string& letter = period.first;
    if (letter.size() != 1 || std::string("WMQSY").find(letter[0]) == std::string::npos)
        throw std::invalid_argument("no period letter: '" + letter + "'");
    if (period.second == 0) throw WexException("period index mast not be 0!!!");
    const TradingDayMap& days = findTradingDays(market, {start, end}, true);
    const int32_t last = std::min(TimeUtil::last_date(std::max(start, end), letter[0]), days.rbegin()->first);
    // Unchecked: the widened bounds of a month, quarter, half or year may lie outside the
    // calendar, whose first and last days then end the periods.
    std::vector<int32_t> out;
    forEachPeriodDay(std::min(start, end), last, market, period, [&](int32_t day) {
        out.push_back(day);
        return true;
    }, false);
    return out;
}

// Collects the picks of the window and keeps count of them from one end: the latest with keepLast,
// else the earliest. Finding fewer is not an error.
std::vector<int32_t> MarketSessionTool::periodWindowDates(int32_t from, int32_t to, int32_t count,
                                                          const std::string& market, const TradePeriod& period,
                                                          bool check, bool keepLast) const {
    std::vector<int32_t> chosen;
    forEachPeriodDay(from, to, market, period, [&](int32_t day) {
        chosen.push_back(day);
        return true;
    }, check);
    const size_t keep = std::min(chosen.size(), static_cast<size_t>(count));
    if (keepLast) return {chosen.end() - static_cast<std::ptrdiff_t>(keep), chosen.end()};
    return {chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(keep)};
}

// Dates come back ascending and strictly after date. The list is shorter than count when the
// calendar or the search window runs out.
std::vector<int32_t> MarketSessionTool::get_next_trade_dates(int32_t date, int32_t count, const std::string& market,
                                                             const TradePeriod& period, bool check) const {
    rejectNegativeCount(count);
    const TradingDayMap& days = findTradingDays(market, {date}, check);
    if (period.first == "D") {
        std::vector<int32_t> out = reservedList(days, count);
        for (auto it = days.upper_bound(date); it != days.end() && static_cast<int32_t>(out.size()) < count; ++it)
            out.push_back(it->first);
        return out;
    }
    const auto length = periodLengths.find(kiv::RZ_Util::upper(period.first));
    if (length == periodLengths.end() || count == 0) return {};
    // Three months are searched over 3 x 31 = 93 days. The product is formed in 64 bits and capped
    // before it is narrowed to int32.
    const int64_t span = std::min<int64_t>(static_cast<int64_t>(count) * length->second, kMaxWindowDays);
    // One extra date is asked for because date itself may be a pick; removing it below would
    // otherwise leave one too few.
    std::vector<int32_t> chosen = periodWindowDates(date, TimeUtil::next_date(date, static_cast<int32_t>(span)),
                                                    count + 1, market, period, check, false);
    std::erase_if(chosen, [date](int32_t day) { return day <= date; });
    if (static_cast<int32_t>(chosen.size()) > count) chosen.resize(static_cast<size_t>(count));
    return chosen;
}

// Mirror of get_next_trade_dates: strictly before date and still ascending, with the oldest dates
// dropped when there are too many.
std::vector<int32_t> MarketSessionTool::get_prev_trade_dates(int32_t date, int32_t count, const std::string& market,
                                                             const TradePeriod& period, bool check) const {
    rejectNegativeCount(count);
    const TradingDayMap& days = findTradingDays(market, {date}, check);
    if (period.first == "D") {
        std::vector<int32_t> out = reservedList(days, count);
        auto it = days.lower_bound(date);
        while (it != days.begin() && static_cast<int32_t>(out.size()) < count) out.push_back((--it)->first);
        std::reverse(out.begin(), out.end());
        return out;
    }
    const auto length = periodLengths.find(kiv::RZ_Util::upper(period.first));
    if (length == periodLengths.end() || count == 0) return {};
    const int64_t span = std::min<int64_t>(static_cast<int64_t>(count) * length->second, kMaxWindowDays);
    std::vector<int32_t> chosen = periodWindowDates(TimeUtil::prev_date(date, static_cast<int32_t>(span)), date,
                                                    count + 1, market, period, check, true);
    std::erase_if(chosen, [date](int32_t day) { return day >= date; });
    if (static_cast<int32_t>(chosen.size()) > count)
        chosen.erase(chosen.begin(), chosen.end() - count);
    return chosen;
}

int32_t MarketSessionTool::get_trade_dates_interval(int32_t start, int32_t end, const std::string& market,
                                                    bool check, bool excludeEnd) const {
    const TradingDayMap& days = findTradingDays(market, {start, end}, check);
    // Needed before distance is taken: with start after end, first could lie behind last and the
    // count would run off the map.
    if (start > end) return 0;
    const auto first = days.lower_bound(start);
    // For trading days 2, 3 and 4 with start 2 and end 4, upper_bound gives 3 days and
    // lower_bound, which leaves end out, gives 2.
    const auto last = excludeEnd ? days.lower_bound(end) : days.upper_bound(end);
    return static_cast<int32_t>(std::distance(first, last));
}

// For market CF the last part is the product name plus .CF, so instruments of one product share a
// session table; elsewhere it is the symbol itself.
std::string MarketSessionTool::getMatchKey(const RefData& refData, bool withSymbol) {
    std::string key = refData.market + "-" + refData.exchange;
    if (!withSymbol) return key;
    return key + "-" + (refData.market == "CF" ? refData.product_name + ".CF" : refData.symbol);
}

// A table for the symbol takes precedence over that of its market and exchange. Having neither
// throws, so callers can use the reference without a test.
const SessionTableEntry& MarketSessionTool::findEntry(const RefData& refData) const {
    auto found = sessionTable.find(getMatchKey(refData, true));
    if (found == sessionTable.end()) found = sessionTable.find(getMatchKey(refData, false));
    if (found == sessionTable.end())
        throw std::logic_error("no matched open date info for ref_data:" + print(refData));
    return found->second;
}

// A date table replaces the default completely; nothing is merged from the default.
const algo::OpenDateInfo& MarketSessionTool::tableFor(const SessionTableEntry& entry, int32_t date) const {
    const auto found = entry.byDate.find(date);
    return found == entry.byDate.end() ? entry.defaultTable : found->second;
}

// With absolute off the stored table is copied as it is: clocks in seconds, all slots. With it on,
// clocks become millisecond instants and timeSlots holds only the breaks, the form
// get_bar_time_slots relies on.
algo::OpenDateInfo MarketSessionTool::getOpenDateInfo(int32_t date, const RefData& refData, bool absolute) const {
    const algo::OpenDateInfo& table = tableFor(findEntry(refData), date);
    if (!absolute) return table;
    const int64_t dayStart = dateMs(date);
    int64_t evening = dayStart;
    if (table.startTime < 0) {
        // A first calendar day has no previous trading day: its evening is that of the day before.
        const int32_t prev = get_prev_trade_date(date, refData.trade_market, false);
        // Negative clocks count back from the midnight that ends the previous trading day. For a
        // Monday after a trading Friday that is Saturday 00:00, so -10800 becomes Friday 21:00
        // rather than Sunday 21:00.
        if (prev != 0) evening = dateMs(prev) + kDayMs;
    }
    algo::OpenDateInfo out;
    out.startTime = evening + table.startTime * 1000;
    out.endTime = dayStart + table.endTime * 1000;
    out.openTime = evening + table.openTime * 1000;
    out.closeTime = dayStart + table.closeTime * 1000;
    for (const algo::TimeSlot& slot : table.timeSlots) {
        if (slot.isTrading) continue;
        algo::TimeSlot brk;
        brk.startTime = (slot.startTime < 0 ? evening : dayStart) + slot.startTime * 1000;
        brk.endTime = (slot.endTime < 0 ? evening : dayStart) + slot.endTime * 1000;
        brk.isTrading = false;
        brk.isEnabled = true;
        brk.timeStop = 0;
        brk.slotType = 0;
        out.timeSlots.push_back(brk);
    }
    return out;
}

std::map<int32_t, algo::OpenDateInfo> MarketSessionTool::getOpenDateInfos(int32_t start, int32_t end,
                                                                          const RefData& refData,
                                                                          bool absolute) const {
    // The result is not used: the call makes an unknown instrument throw even when the range holds
    // no trading day.
    findEntry(refData);
    std::map<int32_t, algo::OpenDateInfo> out;
    forEachTradingDay(start, end, refData.trade_market, [&](int32_t day) {
        out.emplace(day, getOpenDateInfo(day, refData, absolute));
        return true;
    }, false);
    return out;
}

// startsecond keeps its sign, while the text shows the wall clock: -10800 becomes 75600 and reads
// 21:00:00. Trading flags and trade date are left to the caller.
MarketSessionInfo MarketSessionTool::makeSession(const RefData& refData, const algo::TimeSlot& slot) const {
    MarketSessionInfo info;
    info.refData = refData;
    info.startsecond = slot.startTime;
    info.closesecond = slot.endTime;
    info.starttime = clockText(slot.startTime < 0 ? slot.startTime + kDaySeconds : slot.startTime);
    info.closetime = clockText(slot.endTime);
    return info;
}

// A slot after the last one of `day`, or an evening slot that began on `day`: it counts to the
// next trading day unless that night has no session.
void MarketSessionTool::setAfterEvening(MarketSessionInfo& info, int32_t day, bool dayTrades,
                                        const algo::TimeSlot& slot) const {
    const std::string& market = info.refData.trade_market;
    if (dayTrades) {
        // The no-night list is asked about the next weekday. On a match the night counts as closed
        // and is dated to the next calendar day.
        if (isNoNightSessionDate(info.refData, nextWeekday(day))) {
            info.istrading = false;
            info.type = 1;
            info.tradedate = TimeUtil::next_date(day);
            info.istradedate = false;
        } else {
            info.istrading = slot.isTrading;
            info.type = slot.isTrading ? 0 : 1;
            info.tradedate = get_next_trade_date(day, market, false);
            info.istradedate = true;
        }
        return;
    }
    info.istrading = slot.isTrading;
    info.type = 1;
    info.tradedate = TimeUtil::next_date(day);
    info.istradedate = is_trade_date(info.tradedate, market, false);
}

MarketSessionInfo MarketSessionTool::getMarketSession(int64_t ms, const RefData& refData) const {
    int32_t day = TimeUtil::seconds_to_date_int(ms / 1000);
    const algo::OpenDateInfo table = getOpenDateInfo(day, refData, false);
    int64_t seconds = TimeUtil::ms_to_now_seconds(ms);
    // From the evening open on, the clock moves into the table's negative range. With openTime
    // -10800 the limit is 75600, so 21:30, which is 77400, becomes -9000. With a daytime open the
    // limit lies beyond the day and nothing moves.
    if (seconds >= table.openTime + kDaySeconds) seconds -= kDaySeconds;
    const bool tradeDay = is_trade_date(day, refData.trade_market, false);
    // Slots are half open, so an instant on a boundary belongs to the later one. They have to
    // cover the whole day: a gap ends in the throw below.
    const auto slot = std::find_if(table.timeSlots.begin(), table.timeSlots.end(), [&](const algo::TimeSlot& s) {
        return s.startTime <= seconds && seconds < s.endTime;
    });
    if (slot == table.timeSlots.end())
        throw std::logic_error("getMarketSession ref_data:" + print(refData) + ", date:" + std::to_string(day) +
                               " should not be here!");
    MarketSessionInfo info = makeSession(refData, *slot);
    if (slot->startTime >= 0) {
        info.istrading = slot->isTrading && tradeDay;
        info.type = info.istrading ? 0 : 1;
        info.tradedate = day;
        info.istradedate = tradeDay;
        return info;
    }
    // A clock of 0 or more in a slot that starts below 0 means midnight has passed, so the evening
    // belongs to the day before. In a slot from -10800 to 9000, 01:00 is 3600 and day steps back.
    if (seconds >= 0) day = TimeUtil::prev_date(day);
    setAfterEvening(info, day, is_trade_date(day, refData.trade_market, false), *slot);
    return info;
}

// Steps one slot ahead. After a day's last slot it wraps to the first slot of the same table and
// lets setAfterEvening find the trade date; after an evening slot it goes on with the slots that
// follow.
MarketSessionInfo MarketSessionTool::getNextMarketSession(const MarketSessionInfo& session) const {
    int32_t day = session.tradedate;
    const algo::OpenDateInfo table = getOpenDateInfo(day, session.refData, false);
    const std::string& market = session.refData.trade_market;
    // Takes the first slot in list order that starts later, so the slots must be sorted by start.
    auto later = [&](int64_t after) {
        return std::find_if(table.timeSlots.begin(), table.timeSlots.end(),
                            [after](const algo::TimeSlot& s) { return s.startTime > after; });
    };
    auto fail = [&](int32_t date) {
        return std::logic_error("getNextMarketSession refData:" + print(session.refData) +
                                ", date:" + std::to_string(date) + " should not be here!");
    };
    if (session.startsecond >= 0) {
        const auto next = later(session.startsecond);
        if (next != table.timeSlots.end()) {
            MarketSessionInfo info = makeSession(session.refData, *next);
            info.istrading = next->isTrading;
            info.type = next->isTrading && session.istradedate ? 0 : 1;
            info.tradedate = day;
            info.istradedate = session.istradedate;
            return info;
        }
        if (table.timeSlots.empty()) throw fail(day);
        const algo::TimeSlot& first = table.timeSlots.front();
        MarketSessionInfo info = makeSession(session.refData, first);
        setAfterEvening(info, day, session.istradedate, first);
        return info;
    }
    // An evening session of type 0 already carries the next trading day as its tradedate, but what
    // follows on the clock is the day after the previous trading day: after Friday evening with
    // tradedate Monday, day becomes Saturday.
    if (session.type == 0) day = TimeUtil::next_date(get_prev_trade_date(day, market, false));
    const auto next = later(session.startsecond);
    if (next == table.timeSlots.end()) throw fail(day);
    MarketSessionInfo info = makeSession(session.refData, *next);
    info.istradedate = is_trade_date(day, market, false);
    info.istrading = next->isTrading;
    info.type = next->isTrading ? 0 : 1;
    info.tradedate = day;
    return info;
}

// The search begins with the session after the current one, so an instant inside a trading session
// gets the start of a later one.
int64_t MarketSessionTool::get_next_start_timestamp(int64_t ms, const RefData& refData) const {
    MarketSessionInfo current = getMarketSession(ms, refData);
    MarketSessionInfo next = getNextMarketSession(current);
    for (int steps = 0;; ++steps) {
        if (next.type == 0) return next.absStartMs();
        // After 300 further slots without trading the walk gives up and returns the start of a
        // closed session.
        if (steps == 300) {
            KIV_CLOG("logic", error) << "get_next_abs_start_time may in dead loop=" << current.toString() << std::endl;
            return current.absStartMs();
        }
        current = next;
        next = getNextMarketSession(current);
    }
}

int64_t MarketSessionTool::get_next_close_timestamp(int64_t ms, const RefData& refData) const {
    int32_t day = TimeUtil::seconds_to_date_int(ms / 1000);
    const int64_t seconds = TimeUtil::ms_to_now_seconds(ms);
    const algo::OpenDateInfo table = getOpenDateInfo(day, refData, false);
    if (!is_trade_date(day, refData.trade_market, false) || seconds >= table.openTime + kDaySeconds)
        day = get_next_trade_date(day, refData.trade_market, false);
    return dateMs(day) + table.closeTime * 1000;
}

algo::OpenDateInfo MarketSessionTool::getAbsoluteTradingTime(int64_t ms, const std::string& market) const {
    const int32_t tradeDate = get_trade_date_by_market(ms, market);
    const int64_t open = get_market_open_time(market);
    const int64_t close = get_market_close_time(market);
    algo::OpenDateInfo out;
    out.openTime = dateMs(tradeDate) + open * 1000;
    if (open < 0) {
        // An evening open belongs to the trading day before: walk back over the days between.
        for (int i = 0; i < 100; ++i) {
            // For Monday with an open of -10800 the first guess is Sunday 21:00. Saturday and
            // Friday 21:00 also count to Monday, as Friday's close has passed, but Thursday 21:00
            // counts to Friday, so the open settles on Friday 21:00.
            const int64_t earlier = out.openTime - kDayMs;
            if (get_trade_date_by_market(earlier, market) != tradeDate) break;
            out.openTime = earlier;
        }
    }
    out.closeTime = dateMs(tradeDate) + close * 1000;
    return out;
}

// Earliest open over the markets, less 600000 ms, which is ten minutes. For a date without
// trading, midnight counts to the next trading day, whose open is then used.
int64_t MarketSessionTool::get_open_time_offset(int32_t date, const std::vector<std::string>& markets) const {
    const int64_t dayStart = dateMs(date);
    int64_t best = 0;
    for (const std::string& market : markets) {
        const int64_t open = getAbsoluteTradingTime(dayStart, market).openTime;
        if (best == 0 || open < best) best = open;
    }
    return best - 600000;
}

// Cuts each trading day into adjoining bars of spanSeconds of trading time, a break being absorbed
// by the bar that reaches it. The next bar starts at endTime, while timeStop is the stamp
// get_bar_time_stops collects; they can differ by a second. Spans of a day or more give one bar
// per trading day.
void MarketSessionTool::get_bar_time_slots(int32_t start, int32_t end, const RefData& refData, int32_t spanSeconds,
                                           const SlotVisitor& visitor) const {
    const auto tables = getOpenDateInfos(start, end, refData, true);
    const int64_t spanMs = static_cast<int64_t>(spanSeconds) * 1000;
    for (const auto& [day, table] : tables) {
        if (spanSeconds >= kDaySeconds) {
            algo::TimeSlot slot;
            slot.startTime = table.openTime;
            slot.endTime = table.closeTime;
            slot.timeStop = table.closeTime - 1000;
            slot.isTrading = true;
            slot.isEnabled = true;
            slot.slotType = 0;
            visitor(day, slot);
            continue;
        }
        if (spanMs <= 0) continue;  // a zero span would never advance
        if (table.closeTime - table.openTime > kMaxBarDayMs)
            throw std::logic_error("open date info spans more than 31 days, date:" + std::to_string(day));
        for (int64_t s = table.openTime; s < table.closeTime;) {
            const int64_t f = s + spanMs;
            int64_t e = f;
            int64_t stop = f;
            // A break that begins one second after the nominal end leaves a single trading second,
            // which goes to this bar instead of starting a new one. For a break from 11:30:01 and
            // a bar from 11:29:00 with span 60, e is 11:30:01 and stop remains 11:30:00.
            const bool breakAfterStop = std::any_of(table.timeSlots.begin(), table.timeSlots.end(),
                                                    [f](const algo::TimeSlot& k) { return k.startTime == f + 1000; });
            if (breakAfterStop) e = f + 1000;
            for (const algo::TimeSlot& k : table.timeSlots) {
                // A break counts when it starts inside the bar. e grows along the way, so a
                // lengthened bar can reach the next break, which works only with the breaks in
                // time order.
                if (k.startTime < s || k.startTime >= e) continue;
                const int64_t length = k.endTime - k.startTime;
                e += length;
                stop += length;
                // One more second makes up for the odd second traded before the break. With span
                // 5400 from 11:00:00 and a break from 11:30:01 to 13:00:00, e goes from 12:30:00
                // by 5399 seconds to 13:59:59 and then to 14:00:00: 30 minutes before the break
                // and 60 after.
                if (k.startTime > s && k.endTime <= e) {
                    e += 1000;
                    stop += 1000;
                }
            }
            // The last bar is cut at the close and may be shorter than the span.
            if (e > table.closeTime) {
                e = table.closeTime;
                stop = table.closeTime - 1000;
            }
            algo::TimeSlot slot;
            slot.startTime = s;
            slot.endTime = e;
            slot.timeStop = stop;
            slot.isTrading = true;
            slot.isEnabled = true;
            slot.slotType = 0;
            visitor(day, slot);
            if (e <= s) break;  // a break with a negative length cannot stall the walk
            s = e;
        }
    }
}

// stops and dates are parallel and sorted by stop, dates[i] being the trade date of stops[i].
// byStop is moved in last because the loop still reads it.
std::shared_ptr<const BarTimeStops> BarTimeStops::make(std::map<int64_t, int32_t> byStop) {
    auto made = std::make_shared<BarTimeStops>();
    made->stops.reserve(byStop.size());
    made->dates.reserve(byStop.size());
    for (const auto& [stop, date] : byStop) {
        made->stops.push_back(stop);
        made->dates.push_back(date);
    }
    made->byStop = std::move(byStop);
    return made;
}

std::shared_ptr<const BarTimeStops> MarketSessionTool::get_bar_time_stops(
    int32_t start, int32_t end, const RefData& refData, int32_t spanSeconds) const {
    // The key holds the address of the matched table, so instruments that share a table and a
    // trade market share an entry. An unknown instrument throws here, before the memo is asked.
    const BarTimeStopMemo::Key key{&findEntry(refData), refData.trade_market, start, end,
                                   spanSeconds};
    if (auto found = timeStopMemo->find(key)) return found;
    // Built outside the memo's lock, so a slow build does not hold up other lookups; two threads
    // may then build the same stops, and put keeps the first.
    std::map<int64_t, int32_t> byStop;
    get_bar_time_slots(
        start, end, refData, spanSeconds, [&](int32_t day, const algo::TimeSlot& slot) {
            byStop.emplace_hint(byStop.end(), slot.timeStop, day);  // slots come in time order
        });
    auto stops = BarTimeStops::make(std::move(byStop));
    timeStopMemo->put(key, stops);
    return stops;
}

bool MarketSessionTool::isNoNightSessionDate(const RefData& refData, int32_t date) const {
    const auto found = noNightSessionDates.find(refData.market + "-" + refData.exchange);
    return found != noNightSessionDates.end() && found->second.count(date) > 0;
}

// Only sessions without symbols supply options, and a missing key means false.
bool MarketSessionTool::hasSessionOption(const RefData& refData, int32_t value) const {
    const auto found = sessionOptions.find(refData.trade_market + "-" + refData.exchange);
    return found != sessionOptions.end() && found->second.count(value) > 0;
}

}  // namespace Tavrin
