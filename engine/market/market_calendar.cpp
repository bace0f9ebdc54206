// Calendar data and trade-date queries of the market-session manager.

#include <algorithm>
#include <limits>
#include <set>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/market/clock_math.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// Turns session definitions and trading-day lists into one calendar, then answers which days
// trade, which lie beside a date and which trade date a moment belongs to. Loading builds and
// checks a fresh calendar aside, then swaps it in under the write lock with a compact day index
// and a new version number. Queries read the calendar under the read lock, or the index through a
// per-thread view that locks only when the version has moved. Days are held twice, as text keys
// and as sorted ints, and the two kinds of query can differ for keys that are not plain decimal
// dates.
constexpr int64_t kDayMs = 86400000;

using clock_math::parseDate;

// Splits a yyyymmdd number and checks the day against its month. 20240229 passes because 2024 is a
// leap year; 20230229 fails against 28, and so does 19000229, since 1900 divides by 100 but not by
// 400. The month test must come before the table lookup, which it keeps in range.
bool isCalendarDate(int32_t date) {
    const int32_t year = date / 10000, month = date / 100 % 100, day = date % 100;
    if (date <= 0 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

// Integer division rounds toward zero, which would put -1 ms into second 0. Taking one off for a
// negative remainder gives -1, and -1500 gives -2, while -1000 stays at -1.
int64_t floorSeconds(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// Texts of one fixed width sort the same way as their numbers, which the shortcut in
// getTradeDateByTime relies on.
bool isEightDigits(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Process-wide, so that a thread's view never takes one manager's index for another's.
std::atomic<uint64_t> lastDayIndexVersion{0};

// One thread's hold on an index. The shared pointer keeps the index alive after setData has
// replaced it, so lastMarket, which points into it, stays valid until this thread refreshes its
// view.
struct DayIndexView {
    const void* owner = nullptr;
    uint64_t version = 0;
    std::shared_ptr<const TradeDayIndex> index;
    const TradeDayIndex::Market* lastMarket = nullptr;  // the market asked last, usually asked again
};
thread_local DayIndexView dayIndexView;

}  // namespace

MarketSessionManager::MarketSessionManager() = default;

// The key must match the text matchKeys builds from the session data. Market CF is keyed by
// product, so product AB on exchange X gives "CF-X-AB.CF"; other markets end in the symbol.
// Without the symbol the key is just "CF-X".
std::string MarketSessionManager::getMatchKey(const RefData& refData, bool withSymbol) {
    std::string key = refData.marketName + "-" + refData.exchange;
    if (!withSymbol) return key;
    return key + "-" + (refData.marketName == "CF" ? refData.productName + ".CF" : refData.symbol);
}

// A definition for the symbol wins over the one for its whole exchange. The result points into the
// calendar, so the caller must keep the lock, or own the calendar, while using it.
const MarketSessionManager::OpenDateEntry* MarketSessionManager::findEntry(const Calendar& calendar,
                                                                           const RefData& refData) {
    auto found = calendar.openDateEntries.find(getMatchKey(refData, true));
    if (found == calendar.openDateEntries.end()) found = calendar.openDateEntries.find(getMatchKey(refData, false));
    return found == calendar.openDateEntries.end() ? nullptr : &found->second;
}

namespace {

// A session that lists no symbols applies to the whole exchange and gets the short key, which
// findEntry tries last.
std::vector<std::string> matchKeys(const MarketOpenSession& session) {
    const std::string base = session.marketName + "-" + session.exchange;
    if (session.symbols.empty()) return {base};
    std::vector<std::string> keys;
    for (const std::string& symbol : session.symbols) keys.push_back(base + "-" + symbol);
    return keys;
}

// Never returns, which is why getOpenDateInfo can end with this call and no return statement.
[[noreturn]] void raiseNoDefinition(const RefData& refData, const std::string& key) {
    const std::string text = "MarketSessionManager::getOpenDateInfo no match open dateInfo:";
    const std::string json = refData.writeToJsonString();
    KIV_CLOG("error", any) << text << json << std::endl;
    KIV_FLOG(kiv::kLogError) << text << json << std::endl;
    KIV_CLOG("logic", error) << text << json << "getMatchKey:" << key << std::endl;
    throw MarketSessionException(text + json, Tavrin::ENO_MARETSESIION_UNVALID);
}

}  // namespace

// Everything that can fail runs on the local calendar before the lock is taken, so an exception
// leaves the previous calendar in use and readers wait only for the swap.
void MarketSessionManager::setData(const std::vector<MarketOpenSession>& marketSessions,
                                   const std::vector<TradingDay>& tradingDays) {
    Calendar fresh;
    std::set<std::string> markets;
    for (const MarketOpenSession& session : marketSessions) {
        markets.insert(session.marketName);
        for (const std::string& key : matchKeys(session)) {
            // When several sessions share a key, their dates without a night session are united,
            // the last default wins, and for a date defined twice the first definition stays.
            fresh.nightClosedDates[key].insert(session.noNightDates.begin(), session.noNightDates.end());
            OpenDateEntry& entry = fresh.openDateEntries[key];
            entry.defaultInfo = session.openDateInfo;
            for (const auto& [date, info] : session.dateOpenInfos) entry.byDate.emplace(date, info);
        }
        const OpenDateInfo& info = session.openDateInfo;
        const auto open = fresh.marketOpenSec.find(session.marketName);
        // Keeps the earliest opening of the market's sessions, with a stored 0 counting as not set
        // yet. Openings of 34200 and then -10800 leave -10800, a night session that starts before
        // midnight of its trade date.
        if (open == fresh.marketOpenSec.end() || open->second == 0 || info.openTime < open->second) {
            fresh.marketOpenSec[session.marketName] = info.openTime;
        }
        const auto close = fresh.marketCloseSec.find(session.marketName);
        // Keeps the latest close. Only a close above 0 is stored, so a market without one has no
        // entry and getMarketCloseTimeSec logs it and answers 0.
        if (info.closeTime > (close == fresh.marketCloseSec.end() ? 0 : close->second)) {
            fresh.marketCloseSec[session.marketName] = info.closeTime;
        }
    }
    for (const TradingDay& day : tradingDays) {
        // Days in another state are dropped here, so presence in the map already means the market
        // trades. A date given twice keeps its last record.
        if (day.state == 1) fresh.tradingDays[day.tradeMarket].byDate[day.tradeDate] = day;
    }
    for (auto& [market, days] : fresh.tradingDays) {
        for (const auto& entry : days.byDate) {
            int32_t date = 0;
            // Keys that are not the exact decimal form of an int, such as "2024-01-05", stay
            // reachable by text but are left out of the int dates.
            if (parseDate(entry.first, date)) days.dates.push_back(date);
        }
        // The map yields its keys in text order, where "10" comes before "9"; the binary searches
        // need number order.
        std::sort(days.dates.begin(), days.dates.end());
    }
    for (const std::string& market : markets) {
        for (const RefData& refData : RefDataManager::getInstance()->getRefDataByMarket(market)) {
            // Every instrument of a named market must find a session definition, or the whole load
            // is refused.
            if (findEntry(fresh, refData) == nullptr) raiseNoDefinition(refData, getMatchKey(refData, true));
        }
    }
    fresh.sessions = marketSessions;
    std::map<std::string, std::vector<int32_t>> datesByMarket;
    std::map<std::string, bool> eightDigitKeys;
    for (const auto& [market, days] : fresh.tradingDays) {
        datesByMarket[market] = days.dates;
        // True only if each key became an int and has eight digits. "01234567" has eight digits
        // but reads back as "1234567", so the sizes differ and the flag is false.
        eightDigitKeys[market] = days.dates.size() == days.byDate.size() &&
                                 std::all_of(days.byDate.begin(), days.byDate.end(),
                                             [](const auto& entry) { return isEightDigits(entry.first); });
    }
    auto index = std::make_shared<const TradeDayIndex>(fresh.marketCloseSec, datesByMarket, eightDigitKeys);
    // Calendar, index and version change under one lock, so a reader holding the read lock sees a
    // matching set. The old calendar ends up in fresh and is freed after the guard has released
    // the lock.
    kiv::RZ_RWLock::WLock guard(dataLock);
    std::swap(calendar, fresh);
    dayIndex = std::move(index);
    dayIndexVersion.store(++lastDayIndexVersion, std::memory_order_release);
}

// Compares the version without locking and copies index and version under the read lock only when
// they are out of date. Because it may take that lock, callers use it before taking the lock
// themselves. The returned pointer is good until this thread's next call, which may drop the index
// behind it.
const TradeDayIndex::Market* MarketSessionManager::indexedMarket(const std::string& market) const {
    DayIndexView& view = dayIndexView;
    if (view.owner != this || view.version != dayIndexVersion.load(std::memory_order_acquire)) {
        kiv::RZ_RWLock::RLock guard(dataLock);
        view.index = dayIndex;
        view.version = dayIndexVersion.load(std::memory_order_relaxed);
        view.owner = this;
        view.lastMarket = nullptr;
    }
    if (view.lastMarket != nullptr && view.lastMarket->name == market) return view.lastMarket;
    // The index may still be null here, and an unknown market gives nullptr; both leave nothing
    // remembered, so the next call searches again.
    view.lastMarket = view.index ? view.index->find(market) : nullptr;
    return view.lastMarket;
}

bool MarketSessionManager::isTradingDayIn(const Calendar& calendar, const std::string& date,
                                          const std::string& market) {
    const auto days = calendar.tradingDays.find(market);
    if (days == calendar.tradingDays.end()) return false;
    const auto day = days->second.byDate.find(date);
    return day != days->second.byDate.end() && day->second.state == 1;
}

bool MarketSessionManager::isTradingDayIn(const Calendar& calendar, int32_t date, const std::string& market) {
    // The int dates are exactly the keys that are the decimal text of an int.
    const auto days = calendar.tradingDays.find(market);
    if (days == calendar.tradingDays.end()) return false;
    const std::vector<int32_t>& dates = days->second.dates;
    return std::binary_search(dates.begin(), dates.end(), date);
}

bool MarketSessionManager::checkTradingDay(const std::string& date, const std::string& market) const {
    kiv::RZ_RWLock::RLock guard(dataLock);
    return isTradingDayIn(calendar, date, market);
}

// Answers from the index and so knows only int dates, whereas the text overload looks the key up
// in the calendar as written.
bool MarketSessionManager::checkTradingDay(int32_t date, const std::string& market) const {
    const TradeDayIndex::Market* indexed = indexedMarket(market);
    return indexed != nullptr && indexed->isTradingDay(date);
}

namespace {

using DayMap = std::map<std::string, TradingDay>;

// The market's day map, or nullptr after the failure lines of the list queries.
template <typename Days>
const DayMap* dayMapOf(const Days& tradingDays, const std::string& market, bool bothLogs) {
    // An unknown market is reported in one of two ways, as bothLogs asks: the previous-day query
    // passes true, the next-day queries false.
    const auto days = tradingDays.find(market);
    if (days == tradingDays.end()) {
        if (bothLogs) {
            ALGO_LOG_FAILURE("cannot find market: " << market << " tradingDay");
        } else {
            KIV_CLOG("error", any) << "cannot find market: " << market << " tradingDay" << std::endl;
        }
        return nullptr;
    }
    if (days->second.byDate.empty()) {
        ALGO_LOG_FAILURE("market: " << market << " tradingDay empty");
        return nullptr;
    }
    return &days->second.byDate;
}

}  // namespace

namespace {

// The first day of the market strictly after date, as the list query finds it (an iterator
// into the market's days; end when there is none), or nullptr after its failure lines.
const DayMap* daysFrom(const DayMap* days, const std::string& market, const std::string& date, DayMap::const_iterator& it) {
    if (days == nullptr) return nullptr;
    // With days 20240105 and 20240108, the date 20240106 yields 20240108. The last day itself
    // yields end without a failure, while 20240109 lies past the data and is logged as an error.
    it = days->lower_bound(date);
    if (it == days->end()) {
        ALGO_LOG_FAILURE("market: " << market << " tradingDay error:" << date);
        return nullptr;
    }
    if (it->first == date) ++it;
    return days;
}

}  // namespace

// Appends to out and returns 0 even if fewer than count days are left; 1 means that the market or
// the date was not usable.
int32_t MarketSessionManager::nextTradingDaysIn(const Calendar& calendar, const std::string& market,
                                                const std::string& date, uint32_t count, std::vector<std::string>& out) {
    DayMap::const_iterator it;
    const DayMap* days = daysFrom(dayMapOf(calendar.tradingDays, market, false), market, date, it);
    if (days == nullptr) return 1;
    for (uint32_t added = 0; it != days->end() && added < count; ++it, ++added) out.push_back(it->first);
    return 0;
}

// Spares getTradeDateByTime a vector for a single day. The pointer leads into the calendar, so it
// must be read before the lock is released.
const std::string* MarketSessionManager::nextTradingDayIn(const Calendar& calendar, const std::string& market,
                                                          const std::string& date) {
    DayMap::const_iterator it;
    const DayMap* days = daysFrom(dayMapOf(calendar.tradingDays, market, false), market, date, it);
    return days == nullptr || it == days->end() ? nullptr : &it->first;
}

int32_t MarketSessionManager::getNextTradingDay(const std::string& market, const std::string& date, uint32_t count,
                                                std::vector<std::string>& out) const {
    if (count == 0) return 0;
    kiv::RZ_RWLock::RLock guard(dataLock);
    return nextTradingDaysIn(calendar, market, date, count, out);
}

// Folds failure, no later day and a key that is not a decimal date into 0.
int32_t MarketSessionManager::getNextTradingDay(const std::string& market, int32_t date) const {
    std::vector<std::string> out;
    if (getNextTradingDay(market, std::to_string(date), 1, out) != 0 || out.empty()) return 0;
    int32_t next = 0;
    return parseDate(out.front(), next) ? next : 0;
}

int32_t MarketSessionManager::getPrevTradingDay(const std::string& market, const std::string& date, uint32_t count,
                                                std::vector<std::string>& out) const {
    if (count == 0) return 0;
    kiv::RZ_RWLock::RLock guard(dataLock);
    const DayMap* days = dayMapOf(calendar.tradingDays, market, true);
    if (days == nullptr) return 1;
    // Answers 0 with out unchanged, so callers must check for an empty list as well as the return
    // code.
    if (date == "0") {
        KIV_CLOG("error", any) << "invalid trade date" << date << std::endl;
        return 0;
    }
    auto it = days->lower_bound(date);
    // A date later than the last loaded day is refused, although earlier days exist;
    // tradingDayBeside accepts such a date.
    if (it == days->end()) {
        ALGO_LOG_FAILURE("market: " << market << " tradingDay error:" << date);
        return 1;
    }
    std::vector<std::string> found;
    while (it != days->begin() && found.size() < count) found.push_back((--it)->first);
    // The walk collects the nearest day first, and the reversed insert puts the days in rising
    // order ahead of what out already held. Asking for two days before 20240110 finds 20240109,
    // then 20240108, and stores 20240108, 20240109.
    out.insert(out.begin(), found.rbegin(), found.rend());
    return 0;
}

int32_t MarketSessionManager::getPrevTradingDay(const std::string& market, int32_t date) const {
    std::vector<std::string> out;
    if (getPrevTradingDay(market, std::to_string(date), 1, out) != 0 || out.empty()) return 0;
    int32_t prev = 0;
    // The list is in rising order, so its last element is the nearest earlier day.
    return parseDate(out.back(), prev) ? prev : 0;
}

int32_t MarketSessionManager::tradingDayBeside(const std::string& market, int32_t from, bool after) const {
    // Walking calendar day by day meets exactly the trading days that are calendar dates.
    kiv::RZ_RWLock::RLock guard(dataLock);
    const auto days = calendar.tradingDays.find(market);
    if (days == calendar.tradingDays.end()) return 0;
    const std::vector<int32_t>& dates = days->second.dates;
    if (after) {
        // The search starts strictly after from, and entries such as 20240230 that are no real
        // date are stepped over.
        const auto next = std::find_if(std::upper_bound(dates.begin(), dates.end(), from), dates.end(), isCalendarDate);
        return next == dates.end() ? 0 : *next;
    }
    // A reverse iterator refers to the element before its base, so this starts at the last date
    // below from. With 20240105 and 20240108 and from at 20240108, it starts at 20240105.
    const auto before = std::make_reverse_iterator(std::lower_bound(dates.begin(), dates.end(), from));
    const auto prev = std::find_if(before, dates.rend(), isCalendarDate);
    return prev == dates.rend() ? 0 : *prev;
}

int32_t MarketSessionManager::lastTradingDay(const std::string& market) const {
    // The search excludes its starting value, but the largest int has 36 in the month place and is
    // no date, so nothing is lost.
    return tradingDayBeside(market, std::numeric_limits<int32_t>::max(), false);
}

int32_t MarketSessionManager::firstTradingDay(const std::string& market) const {
    return tradingDayBeside(market, std::numeric_limits<int32_t>::min(), true);
}

std::string MarketSessionManager::getNextTradeDate(const RefData& refData, const std::string& date) const {
    int32_t from = 0;
    // A text that is not a plain decimal date gives 0 as well, and ends in the same failure line
    // and empty result as a calendar that has run out.
    const int32_t next = parseDate(date, from) ? tradingDayBeside(refData.tradeMarket, from, true) : 0;
    if (next != 0) return std::to_string(next);
    ALGO_LOG_FAILURE("no trading day after the loaded calendar|market=" << refData.tradeMarket << "|date=" << date);
    return "";
}

std::string MarketSessionManager::getPrevTradeDate(const RefData& refData, const std::string& date) const {
    int32_t from = 0;
    const int32_t prev = parseDate(date, from) ? tradingDayBeside(refData.tradeMarket, from, false) : 0;
    if (prev != 0) return std::to_string(prev);
    ALGO_LOG_FAILURE("no trading day before the loaded calendar|market=" << refData.tradeMarket << "|date=" << date);
    return "";
}

// Seconds relative to midnight of the trade date, negative for a night opening. An unknown market
// also answers 0, and only the log line tells it from a stored 0.
int64_t MarketSessionManager::getMarketOpenTimeSec(const std::string& market) const {
    kiv::RZ_RWLock::RLock guard(dataLock);
    const auto found = calendar.marketOpenSec.find(market);
    if (found != calendar.marketOpenSec.end()) return found->second;
    KIV_CLOG("error", any) << "market open time not found!" << market << std::endl;
    return 0;
}

int64_t MarketSessionManager::getMarketCloseTimeSec(const std::string& market) const {
    kiv::RZ_RWLock::RLock guard(dataLock);
    const auto found = calendar.marketCloseSec.find(market);
    if (found != calendar.marketCloseSec.end()) return found->second;
    KIV_CLOG("error", any) << "market close time not found!" << market << std::endl;
    return 0;
}

// A moment before the close of a trading day belongs to that day; any other moment belongs to the
// next trading day. With a close of 54000 and trading days 20240105 and 20240108, second 53999 of
// 20240105 gives 20240105, second 54000 gives 20240108, and so does any time on 20240106.
int32_t MarketSessionManager::getTradeDateByTime(int64_t timeMs, const std::string& market) const {
    const int32_t date = Tavrin::TimeUtil::seconds_to_date_int(floorSeconds(timeMs));
    const int64_t seconds = Tavrin::TimeUtil::ms_to_now_seconds(timeMs);
    // The usual question from the index, without a lock: a known market with a close, and a day
    // before its last trading day, where the int order of the dates is their text order.
    const TradeDayIndex::Market* indexed = indexedMarket(market);
    // Being below the last date guarantees that a next day exists. Cases that may need a failure
    // line, such as a missing close or a date at the end of the data, fall through to the locked
    // path.
    if (indexed != nullptr && indexed->hasClose && indexed->eightDigitKeys && !indexed->dates.empty() &&
        date >= 10000000 && date < indexed->dates.back()) {
        if (seconds < indexed->closeSec && indexed->isTradingDay(date)) return date;
        return indexed->nextTradingDay(date);
    }
    // One look at one calendar: the close, the day, the next day (with their failure lines).
    kiv::RZ_RWLock::RLock guard(dataLock);
    int64_t close = 0;
    const auto found = calendar.marketCloseSec.find(market);
    if (found != calendar.marketCloseSec.end()) {
        close = found->second;
    } else {
        KIV_CLOG("error", any) << "market close time not found!" << market << std::endl;
    }
    if (seconds < close && isTradingDayIn(calendar, date, market)) return date;
    const std::string* next = nextTradingDayIn(calendar, market, std::to_string(date));
    int32_t value = 0;
    // The key has to convert back to an int, so a next day stored in another form gives 0, as does
    // having none.
    return next != nullptr && parseDate(*next, value) ? value : 0;
}

int32_t MarketSessionManager::getMinTradeDateByTime(int64_t timeMs, const std::vector<std::string>& markets) const {
    int32_t result = 0;
    for (const std::string& market : markets) {
        const int32_t date = getTradeDateByTime(timeMs, market);
        // Here 0 means that no date has been taken yet, so the first market's date is accepted as
        // it is. An empty market list returns 0.
        if (result == 0 || date < result) result = date;
    }
    return result;
}

OpenDateInfo MarketSessionManager::getOpenDateInfo(const RefData& refData, const std::string& date) const {
    {
        kiv::RZ_RWLock::RLock guard(dataLock);
        if (const OpenDateEntry* entry = findEntry(calendar, refData)) {
            const auto byDate = entry->byDate.find(date);
            return byDate != entry->byDate.end() ? byDate->second : entry->defaultInfo;
        }
    }
    raiseNoDefinition(refData, getMatchKey(refData, true));
}

// Returns moments in milliseconds in the fields that hold seconds relative to midnight in the
// session data.
OpenDateInfo MarketSessionManager::getAbsoluteTradingTime(int64_t timeMs, const std::string& market) const {
    const int32_t tradeDate = getTradeDateByTime(timeMs, market);
    const int64_t midnight = Tavrin::TimeUtil::date_to_ms(std::to_string(tradeDate));
    OpenDateInfo result;
    const int64_t openSec = getMarketOpenTimeSec(market);
    result.openTime = clock_math::atSeconds(midnight, openSec);
    if (openSec < 0) {
        // A night session opens on the evening of the previous trading day.
        for (int step = 0; step < 100; ++step) {
            // Steps back a day at a time while the moment still belongs to the same trade date.
            // For Monday 20240108 with an opening of -10800 and a close of 54000, it starts at
            // Sunday 21:00 and passes Saturday to reach Friday 21:00, which is after Friday's
            // close. If Thursday is a trading day too, its 21:00 belongs to Friday, so the loop
            // stops with Friday evening. The limit of 100 steps bounds the walk.
            const int64_t candidate = clock_math::sub(result.openTime, kDayMs);
            if (getTradeDateByTime(candidate, market) != tradeDate) break;
            result.openTime = candidate;
        }
    }
    result.closeTime = clock_math::atSeconds(midnight, getMarketCloseTimeSec(market));
    return result;
}

}  // namespace algo
