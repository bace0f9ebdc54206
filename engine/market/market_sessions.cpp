// Sessions of an instrument: the slot of a moment, the slot after it, the next trading day's
// session in absolute time.

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/eno_codes.h"
#include "engine/market/clock_math.h"
#include "engine/market/market_session_manager.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kDayMs = 86400000;
// A walk over sessions that has not met a trading day after this many slots stops (it skips
// whole stretches of non-trading days, so only a definition of thousands of slots gets there).
constexpr int kMaxSessionSteps = 5000;

[[noreturn]] void raise(const std::string& message) {
    throw MarketSessionException(message, Tavrin::ENO_MARETSESIION_UNVALID);
}

const TimeSlot* slotOf(const OpenDateInfo& info, int64_t t) {
    for (const TimeSlot& slot : info.timeSlots) {
        if (slot.startTime <= t && slot.endTime > t) return &slot;
    }
    return nullptr;
}

const TimeSlot* slotAfter(const OpenDateInfo& info, int64_t startSec) {
    for (const TimeSlot& slot : info.timeSlots) {
        if (slot.startTime > startSec) return &slot;
    }
    return nullptr;
}

void placeSlot(MarketSessionInfo& info, const TimeSlot& slot) {
    info.startSec = slot.startTime;
    info.endSec = slot.endTime;
    info.startText = secondsToClockText(slot.startTime < 0 ? clock_math::add(slot.startTime, kDaySeconds) : slot.startTime);
    info.endText = secondsToClockText(slot.endTime);
}

using clock_math::atSeconds;
using clock_math::dateInt;

}  // namespace

std::string secondsToClockText(int64_t seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    return text;
}

bool MarketSessionManager::isWeekend(const std::string& date) {
    const int32_t weekday = Tavrin::TimeUtil::date_to_weekday(date);
    return weekday == 0 || weekday == 6;
}

bool MarketSessionManager::isNightSessionClosed(const RefData& refData, const std::string& date) const {
    std::string day = Tavrin::TimeUtil::next_date(date);
    for (int guard = 0; guard < 7 && isWeekend(day); ++guard) day = Tavrin::TimeUtil::next_date(day);
    kiv::RZ_RWLock::RLock lock(dataLock);
    const auto closed = calendar.nightClosedDates.find(getMatchKey(refData, false));
    return closed != calendar.nightClosedDates.end() && closed->second.count(dateInt(day)) != 0;
}

MarketSessionInfo MarketSessionManager::getMarketSession(int64_t timeMs, const RefData& refData) const {
    const std::string date = Tavrin::TimeUtil::get_date_from_ms(timeMs);
    const OpenDateInfo info = getOpenDateInfo(refData, date);
    const int64_t seconds = Tavrin::TimeUtil::ms_to_now_seconds(timeMs);
    // Moments from the night session's start on are placed on the next day's scale.
    const int64_t t = seconds < clock_math::add(info.openTime, kDaySeconds) ? seconds : seconds - kDaySeconds;
    const bool tradeDay = checkTradingDay(date, refData.tradeMarket);
    const TimeSlot* slot = slotOf(info, t);
    if (slot == nullptr) {
        raise("getMarketSession refData:" + refData.writeToJsonString() + ", date:" + date + " should not be here!");
    }
    MarketSessionInfo result;
    result.refData = refData;
    result.timeMs = timeMs;
    placeSlot(result, *slot);
    if (slot->startTime >= 0) {
        const bool trading = slot->isTrading && tradeDay;
        result.status = trading ? MST_OPEN : MST_CLOSE;
        result.isTradingDay = tradeDay;
        result.isTradingTime = trading;
        result.tradeDate = date;
        return result;
    }
    // The night session, which began on the evening of `start`.
    const std::string start = t < 0 ? date : Tavrin::TimeUtil::prev_date(date);
    if (!checkTradingDay(start, refData.tradeMarket)) {
        result.tradeDate = Tavrin::TimeUtil::next_date(start);
        result.status = MST_CLOSE;
        result.isTradingDay = checkTradingDay(result.tradeDate, refData.tradeMarket);
        result.isTradingTime = slot->isTrading;
    } else if (isNightSessionClosed(refData, start)) {
        result.tradeDate = Tavrin::TimeUtil::next_date(start);
        result.status = MST_CLOSE;
        result.isTradingDay = false;
        result.isTradingTime = false;
    } else {
        result.tradeDate = getNextTradeDate(refData, start);
        result.status = slot->isTrading ? MST_OPEN : MST_CLOSE;
        result.isTradingDay = true;
        result.isTradingTime = slot->isTrading;
    }
    return result;
}

MarketSessionInfo MarketSessionManager::getNextMarketSession(const MarketSessionInfo& current) const {
    std::string date = current.tradeDate;
    const OpenDateInfo info = getOpenDateInfo(current.refData, date);
    if (info.timeSlots.empty()) {
        raise("getNextMarketSession refData:" + current.refData.writeToJsonString() + ", date:" + date +
              " has no time slot!");
    }
    MarketSessionInfo result;
    result.refData = current.refData;
    if (current.startSec >= 0) {
        if (const TimeSlot* later = slotAfter(info, current.startSec)) {
            placeSlot(result, *later);
            result.status = later->isTrading && current.isTradingDay ? MST_OPEN : MST_CLOSE;
            result.isTradingDay = current.isTradingDay;
            result.isTradingTime = later->isTrading;
            result.tradeDate = date;
            return result;
        }
        // The day's last slot: the next one is the first slot of the following day.
        const TimeSlot& first = info.timeSlots.front();
        placeSlot(result, first);
        if (current.isTradingDay && isNightSessionClosed(current.refData, date)) {
            result.tradeDate = Tavrin::TimeUtil::next_date(date);
            result.status = MST_CLOSE;
            result.isTradingDay = false;
            result.isTradingTime = false;
        } else if (current.isTradingDay) {
            result.tradeDate = getNextTradeDate(current.refData, date);
            result.status = first.isTrading ? MST_OPEN : MST_CLOSE;
            result.isTradingDay = true;
            result.isTradingTime = first.isTrading;
        } else {
            result.tradeDate = Tavrin::TimeUtil::next_date(date);
            result.status = MST_CLOSE;
            result.isTradingDay = checkTradingDay(result.tradeDate, current.refData.tradeMarket);
            result.isTradingTime = first.isTrading;
        }
        return result;
    }
    if (current.status == MST_OPEN) {
        date = Tavrin::TimeUtil::next_date(getPrevTradeDate(current.refData, date));
    }
    const TimeSlot* later = slotAfter(info, current.startSec);
    if (later == nullptr) {
        raise("getNextMarketSession refData:" + current.refData.writeToJsonString() + ", date:" + date +
              " should not be here!");
    }
    placeSlot(result, *later);
    result.status = later->isTrading ? MST_OPEN : MST_CLOSE;
    result.isTradingDay = checkTradingDay(date, current.refData.tradeMarket);
    result.isTradingTime = later->isTrading;
    result.tradeDate = date;
    return result;
}

namespace {

// What getAbsoluteOpenDateInfo reads of the instrument (the session match key's fields and the
// trade market) and the moment asked.
struct AbsoluteOpenKey {
    int64_t timeMs = 0;
    std::string marketName;
    std::string exchange;
    std::string symbol;
    std::string productName;
    std::string tradeMarket;

    bool operator==(const AbsoluteOpenKey&) const = default;
};

struct AbsoluteOpenKeyHash {
    size_t operator()(const AbsoluteOpenKey& key) const {
        size_t h = std::hash<int64_t>()(key.timeMs);
        for (const std::string* part : {&key.marketName, &key.exchange, &key.symbol, &key.productName, &key.tradeMarket})
            h = h * 1000003u ^ std::hash<std::string>()(*part);
        return h;
    }
};

// A thread's answers of getAbsoluteOpenDateInfo, for one calendar and zone offset: every order
// entry asks for its trade date's open, and working it out parses and formats dates.
struct AbsoluteOpenCache {
    static constexpr size_t kMaxEntries = 4096;
    const void* owner = nullptr;
    uint64_t calendarVersion = 0;
    int64_t zoneOffset = 0;
    std::unordered_map<AbsoluteOpenKey, OpenDateInfo, AbsoluteOpenKeyHash> answers;
    AbsoluteOpenKey probe;  // reused: a hit allocates nothing for its key
};

thread_local AbsoluteOpenCache absoluteOpenCache;

}  // namespace

OpenDateInfo MarketSessionManager::getAbsoluteOpenDateInfo(int64_t timeMs, const RefData& refData) const {
    AbsoluteOpenCache& cache = absoluteOpenCache;
    const uint64_t version = dayIndexVersion.load(std::memory_order_acquire);
    const int64_t zoneOffset = kiv::RZ_Util::zoneOffset();
    if (cache.owner != this || cache.calendarVersion != version || cache.zoneOffset != zoneOffset) {
        cache.answers.clear();
        cache.owner = this;
        cache.calendarVersion = version;
        cache.zoneOffset = zoneOffset;
    }
    AbsoluteOpenKey& key = cache.probe;
    key.timeMs = timeMs;
    key.marketName = refData.marketName;
    key.exchange = refData.exchange;
    key.symbol = refData.symbol;
    key.productName = refData.productName;
    key.tradeMarket = refData.tradeMarket;
    if (const auto found = cache.answers.find(key); found != cache.answers.end()) return found->second;
    bool quiet = false;
    OpenDateInfo answer = absoluteOpenDateInfo(timeMs, refData, quiet);
    // Only an answer whose working-out could write no line is kept, so every call writes the
    // lines it always did; and only one made from the calendar the version names.
    if (quiet && dayIndexVersion.load(std::memory_order_acquire) == version) {
        if (cache.answers.size() >= AbsoluteOpenCache::kMaxEntries) cache.answers.clear();
        cache.answers.emplace(key, answer);
    }
    return answer;
}

OpenDateInfo MarketSessionManager::absoluteOpenDateInfo(int64_t timeMs, const RefData& refData, bool& quiet) const {
    quiet = false;
    const auto walkEnded = [&](const std::string& where) {
        raise("getAbsoluteOpenDateInfo " + where + " the loaded calendar! refData:" + refData.writeToJsonString() +
              ", timeStamp:" + std::to_string(timeMs));
    };
    const int32_t lastDay = lastTradingDay(refData.tradeMarket);
    MarketSessionInfo session = getMarketSession(timeMs, refData);
    // A day slot of a trading day: nothing below writes a line (the night slots and the walk
    // over other days may).
    const bool plainDay = session.isTradingDay && session.startSec >= 0;
    for (int step = 0; !session.isTradingDay; ++step) {
        const int32_t day = dateInt(session.tradeDate);
        if (day == 0 || day > lastDay || step == kMaxSessionSteps) walkEnded("walked past the end of");
        // From a non-trading day every session up to the eve of the next trading day is a
        // non-trading one: the walk goes on from that eve instead of stepping through them.
        const int32_t next = tradingDayBeside(refData.tradeMarket, day, true);
        const std::string eve = Tavrin::TimeUtil::prev_date(std::to_string(next));
        if (next != 0 && dateInt(eve) > day && !checkTradingDay(day, refData.tradeMarket)) {
            session = getMarketSession(Tavrin::TimeUtil::date_to_ms(eve), refData);
            continue;
        }
        session = getNextMarketSession(session);
    }
    // A night session after the calendar's last day belongs to no loaded trade date.
    if (dateInt(session.tradeDate) == 0) walkEnded("walked past the end of");
    const std::string date = session.tradeDate;
    const OpenDateInfo info = getOpenDateInfo(refData, date);
    const int64_t midnight = Tavrin::TimeUtil::date_to_ms(date);
    OpenDateInfo result;
    int64_t shift = 0;
    if (info.startTime < 0) {
        // The night session opens on the evening of the previous trading day: the calendar days
        // in between are skipped (counted from the two midnights, the zone's offset being fixed).
        const int32_t prev = tradingDayBeside(refData.tradeMarket, dateInt(date), false);
        if (prev == 0) walkEnded("counted back past the start of");
        const int64_t prevMidnight = Tavrin::TimeUtil::date_to_ms(std::to_string(prev));
        shift = clock_math::sub(clock_math::sub(midnight, prevMidnight), kDayMs);
    }
    result.startTime = clock_math::sub(atSeconds(midnight, info.startTime), shift);
    result.openTime = clock_math::sub(atSeconds(midnight, info.openTime), shift);
    result.endTime = atSeconds(midnight, info.endTime);
    result.closeTime = atSeconds(midnight, info.closeTime);
    for (const TimeSlot& stored : info.timeSlots) {
        if (stored.isTrading) continue;
        TimeSlot slot;
        slot.startTime = atSeconds(midnight, stored.startTime);
        slot.endTime = atSeconds(midnight, stored.endTime);
        slot.isTrading = false;
        result.timeSlots.push_back(slot);
    }
    if (info.startTime < 0) {
        if (result.timeSlots.empty()) {
            raise("getAbsoluteOpenDateInfo slot error! refData:" + refData.writeToJsonString() +
                  ", timeStamp:" + std::to_string(timeMs) + " should not be here!");
        }
        result.timeSlots.front().startTime = clock_math::sub(result.timeSlots.front().startTime, shift);
    }
    quiet = plainDay;
    return result;
}

bool MarketSessionManager::hasSessionKind(const RefData& refData, int32_t kind) const {
    kiv::RZ_RWLock::RLock guard(dataLock);
    for (const MarketOpenSession& session : calendar.sessions) {
        if (session.marketName != refData.marketName || session.exchange != refData.exchange) continue;
        bool product = session.symbols.empty();
        for (const std::string& symbol : session.symbols) {
            product = product || symbol.compare(0, refData.productName.size(), refData.productName) == 0;
        }
        if (!product) continue;
        for (const int32_t listed : session.extDates) {
            if (listed == kind) return true;
        }
    }
    return false;
}

}  // namespace algo
