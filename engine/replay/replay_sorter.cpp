/*
 * Replays the records of several sources to one sender in time order, by one of three passes. The
 * daily and bar passes load a record with takeRecord and complete the shared item with record,
 * while the tick pass keeps one pending line per source. When a source gives nothing, unreadable
 * tells its normal end from a failed read, which stops the pass. Seen symbols and the failure are
 * not reset between passes.
 */
#include "engine/replay/replay_sorter.h"

#include "framework/base/rz_time_provider.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// "9:30" into its two pieces; empty pieces dropped, exactly two wanted.
bool splitClock(const std::string& text, int32_t& hour, int32_t& minute) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at <= text.size()) {
        // Capping npos at the text size ends the last piece there, and at then moves past the size
        // and stops the loop. "9:30:00" gives three pieces and is refused below.
        const size_t end = std::min(text.find(':', at), text.size());
        if (end > at) pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (pieces.size() != 2) {
        KIV_CLOG("logic", error) << "time format is error:  " << text << std::endl;
        KIV_CLOG("error", any) << "time format is error:  " << text << std::endl;
        return false;
    }
    hour = kiv::RZ_Util::fromString<int>(pieces[0]);
    minute = kiv::RZ_Util::fromString<int>(pieces[1]);
    return true;
}

int64_t nowMs() { return kiv::RZ_TimeProvider::getInstance()->nowMs(); }

void logTerminate() { KIV_CLOG("logic", error) << "replay terminate" << std::endl; }

void logLineFailed() { KIV_CLOG("error", any) << "get replay line failed!" << std::endl; }

}  // namespace

ReplaySorter::ReplaySorter(const FileInterfaceList& sources_, std::shared_ptr<ReplaySender> sender_,
                           const BarInterval& barInterval_)
    : sources(sources_),
      pendingLines(sources_.size()),
      pendingTimes(sources_.size(), 0),
      hasRecord(sources_.size(), true),
      sender(std::move(sender_)),
      barInterval(barInterval_) {
    for (const auto& [start, end] : barInterval.timeRanges) {
        Section s{};
        // A range with a bad start or end is left out whole; with no section left, checkReplayTime
        // passes every record.
        if (!splitClock(start, s.startHour, s.startMinute) || !splitClock(end, s.endHour, s.endMinute)) continue;
        sections.push_back(s);
    }
}

int ReplaySorter::mergeSortbyString() {
    switch (barInterval.barType) {
        case 0:
            return mergeSortbyStringDailyBar();
        case 2:
            return mergeSortbyStringBar();
        default:
            return mergeSortbyStringOther();
    }
}

bool ReplaySorter::checkReplayTime(const std::string& symbol, int64_t timeMs) {
    if (sections.empty()) return true;
    // insert both tests and marks the symbol, so the answer depends on the order of calls. With
    // one section from 9:30 to 11:30, a symbol's first record at 9:15 passes and its second at
    // 9:16 is dropped.
    if (seenSymbols.insert(symbol).second) return true;
    return isInTradingSection(timeMs);
}

bool ReplaySorter::isInTradingSection(int64_t timeMs) const {
    const int32_t seconds = Tavrin::TimeUtil::ms_to_now_seconds(timeMs);
    const int32_t hour = seconds / 3600;
    const int32_t minute = seconds % 3600 / 60;
    for (const Section& s : sections) {
        const bool afterStart = hour > s.startHour || (hour == s.startHour && minute >= s.startMinute);
        // The end minute counts in full: for an end of 11:30, 11:30:59 is 41459 seconds, giving
        // hour 11 and minute 30, and passes, while 11:31:00 does not.
        const bool beforeEnd = hour < s.endHour || (hour == s.endHour && minute <= s.endMinute);
        if (afterStart && beforeEnd) return true;
    }
    return false;
}

const std::string& ReplaySorter::timeTextOf(int64_t timeMs) {
    // textTime starts at 0, so only the test for an empty text gets a first record at time 0
    // formatted.
    if (text.empty() || timeMs != textTime) {
        text = Tavrin::TimeUtil::ms_to_time_string(timeMs);
        textTime = timeMs;
    }
    return text;
}

bool ReplaySorter::takeRecord(FileInterface& source, int64_t& timeMs) {
    // Both fields are written on either path because the item is reused: a set source marks a
    // record given as a quote, a null one a record given as a line.
    if (source.givesQuotes()) {
        item.source = &source;
        item.line.clear();
        return source.takeRecord(timeMs);
    }
    item.source = nullptr;
    return source.getLine(item.line, timeMs);
}

// Leaves source and line alone, so they must be set separately. The returned reference is the
// shared item, valid as this record only until the next one is loaded.
ReplayData& ReplaySorter::record(FileInterface& source, int64_t timeMs, bool withSymbol) {
    item.type = RDT_QUOTE;
    item.isTick = source.isTick();
    item.timeText = timeTextOf(timeMs);
    if (withSymbol) {
        item.symbol = source.getSymbol();
    } else {
        item.symbol.clear();
    }
    item.event = kiv::EventPtr();
    return item;
}

bool ReplaySorter::sendGroupEnd(int64_t timeMs) {
    if (sender->onQuoteGroupEnd(timeMs)) return true;
    logTerminate();
    return false;
}

bool ReplaySorter::unreadable(const FileInterface& source) {
    const std::string& why = source.readFailure();
    if (why.empty()) return false;
    if (failure.empty()) failure = "symbol=" + source.getSymbol() + "|" + why;
    return true;
}

int ReplaySorter::mergeSortbyStringDailyBar() {
    const int64_t start = nowMs();
    int count = 0;
    int64_t lastTime = 0;
    for (const FileInterfacePtr& source : sources) {
        int64_t timeMs = 0;
        if (!takeRecord(*source, timeMs)) {
            if (unreadable(*source)) return count;  // no group end: the day is lost
            logLineFailed();
            continue;
        }
        lastTime = timeMs;
        if (!sender->onQuote(record(*source, timeMs, false))) {
            logTerminate();
            break;
        }
        ++count;
    }
    if (count > 0) sendGroupEnd(lastTime);
    KIV_CLOG("logic", info) << "mergeSortbyString :" << nowMs() - start << std::endl;
    return count;
}

int ReplaySorter::mergeSortbyStringBar() {
    const int64_t start = nowMs();
    if (sources.empty()) return 0;
    int64_t next = 0;
    // Keeps the smallest pending time. 0 means that nothing is pending, and a round that leaves it
    // at 0 ends the loop.
    auto lower = [&next](int64_t t) {
        if (next == 0 || t < next) next = t;
    };
    for (const FileInterfacePtr& source : sources) {
        int64_t t = 0;
        if (source->peekTime(t)) {
            lower(t);
        } else if (unreadable(*source)) {
            return 0;
        }
    }
    int total = 0;
    while (next != 0) {
        // next is rebuilt during the round. With A at 100 and 160 and B at 160, round 100 takes
        // A's first record, both then offer 160, and round 160 takes one record from each.
        const int64_t current = next;
        next = 0;
        int round = 0;
        for (const FileInterfacePtr& source : sources) {
            int64_t t = 0;
            if (!source->peekTime(t)) {
                if (unreadable(*source)) break;
                continue;
            }
            if (t != current) {
                lower(t);
                continue;
            }
            if (!takeRecord(*source, t)) {
                if (unreadable(*source)) break;
                logLineFailed();
                continue;
            }
            if (checkReplayTime(source->getSymbol(), t)) {
                if (!sender->onQuote(record(*source, t, true))) {
                    logTerminate();
                    break;
                }
                ++round;
            }
            // The following record waits for a later round even if it has the same time; next then
            // equals current and another round at that time follows.
            if (source->peekTime(t)) {
                lower(t);
            } else if (unreadable(*source)) {
                break;
            }
        }
        total += round;
        if (!failure.empty()) break;  // the round's group stays open: the day is lost
        if (round > 0) sendGroupEnd(current);
    }
    KIV_CLOG("logic", info) << "mergeSortbyString count=" << total << "|elapse=" << nowMs() - start << std::endl;
    return total;
}

int ReplaySorter::mergeSortbyStringOther() {
    const size_t n = sources.size();
    for (size_t i = 0; i < n; ++i) {
        pendingLines[i].reserve(2048);
        // The choice below compares pending times, so each source needs its first record loaded. A
        // failed read here keeps the loop from starting.
        hasRecord[i] = sources[i]->getLine(pendingLines[i], pendingTimes[i]);
        if (!hasRecord[i]) unreadable(*sources[i]);
    }
    std::string line;
    line.reserve(2048);
    int count = 0;
    int64_t groupTime = 0;
    bool groupOpen = false;
    while (failure.empty()) {
        size_t best = n;
        for (size_t i = 0; i < n; ++i) {
            if (!hasRecord[i]) continue;
            if (best == n || pendingTimes[i] < pendingTimes[best]) best = i;
        }
        if (best == n) break;
        FileInterface& source = *sources[best];
        // The swap takes the line without copying and leaves the old buffer for the refill. The
        // time must be saved before getLine overwrites it.
        line.swap(pendingLines[best]);
        const int64_t timeMs = pendingTimes[best];
        hasRecord[best] = source.getLine(pendingLines[best], pendingTimes[best]);
        if (!hasRecord[best] && unreadable(source)) break;
        if (!checkReplayTime(source.getSymbol(), timeMs)) {
            KIV_CLOG("logic", info) << source.getSymbol() << "|" << timeMs << std::endl;
            continue;
        }
        // Times 100, 100, 105 give two quotes, the group end of 100 and the quote of 105; the end
        // of 105 follows after the loop. Dropped records never get here, so they neither open nor
        // close a group.
        if (groupOpen && timeMs != groupTime) {
            // Cleared before sending, so that leaving the loop on a refusal does not send the same
            // group end again below.
            groupOpen = false;
            if (!sendGroupEnd(groupTime)) break;
        }
        if (!groupOpen) {
            groupOpen = true;
            groupTime = timeMs;
        }
        ReplayData& given = record(source, timeMs, false);
        // This pass bypasses takeRecord, so it sets these two fields itself. The line is copied,
        // which keeps its buffer for the next swap.
        given.source = nullptr;
        given.line = line;
        if (!sender->onQuote(given)) {
            logTerminate();
            break;
        }
        ++count;
    }
    if (groupOpen && failure.empty()) sender->onQuoteGroupEnd(groupTime);
    sources.clear();
    hasRecord.assign(n, true);
    return count;
}

}  // namespace algo
