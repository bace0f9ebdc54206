/*
 * Reads replay days on a reader thread and turns what the consumer pops into calls on the
 * back-test runner. BTReplay::set posts readDay to the client's single reader thread; there the
 * sorter merges the day's sources and calls back onQuote and onQuoteGroupEnd, which fill the queue
 * of ReplayBase. BTReplay::popGroup empties it on the caller's thread, with BTReplay as the
 * handler that forwards to the runner. BTReplay needs init before set, popGroup or stop, since
 * init creates the client; a stopped client stays stopped, so init builds a new one.
 */
#include "engine/replay/replay_client.h"

#include <limits>

#include "common/eno_codes.h"
#include "engine/replay/file_interface.h"
#include "engine/replay/file_manager.h"
#include "engine/replay/replay_sorter.h"
#include "engine/store/csv_format.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_symbol_ids.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

FileInterfaceList managerSources(const std::vector<std::string>& symbols, const std::vector<BarInterval>& intervals,
                                 const std::string& date) {
    return FileManager::getInstance()->getFileInterface(symbols, intervals, date);
}

// Takes the record from the first form present: a source that still holds it, a CSV tick line, or
// a binary quote. An item with neither source nor line leaves the quote as it was created.
void fillQuote(const ReplayData& item, Quote& quote) {
    if (item.source != nullptr) {
        item.source->fillQuote(quote);
        return;
    }
    if (item.line.empty()) return;
    if (item.isTick) {
        int64_t timeMs = 0;
        CSVFormat::deserialize(item.line, quote, timeMs);
    } else {
        kiv::ZelInputStream is(item.line.data(), item.line.size());
        quote.readFrom(is);
    }
    quote.symbolId = kiv::RZ_SymbolIds::idOf(quote.symbol);
}

}  // namespace

// ---- the client -----------------------------------------------------------------------------

ReplayLocalBarClient::ReplayLocalBarClient(ReplayHandler* handler_, SourceFactory sources_)
    : ReplayBase(handler_), sources(sources_ ? std::move(sources_) : SourceFactory(managerSources)) {
    // One thread, because the producer side of the queue gathers quotes without a lock.
    reader.init(1);
}

ReplayLocalBarClient::~ReplayLocalBarClient() { stop(); }

int32_t ReplayLocalBarClient::init(const std::string&, const std::string&) {
    if (handler == nullptr) return Tavrin::ENO_REPLAY_NO_HANDLER;
    try {
        reader.start();
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << " exception: " << e.what() << std::endl;
        return Tavrin::ENO_REPLAY_EXCEPTION;
    } catch (...) {
        KIV_CLOG("error", any) << " unknown exception: " << std::endl;
        return Tavrin::ENO_REPLAY_EXCEPTION;
    }
    return 0;
}

// Of the date only the length is checked here. Zero says that the task was posted, not that the
// day could be read: later trouble reaches the consumer as an error item.
int32_t ReplayLocalBarClient::set(const std::string& date, const std::vector<std::string>& symbols,
                                  const std::vector<BarInterval>& intervals) {
    if (date.size() != 8) return Tavrin::ENO_REPLAY_TIME_INVALID;
    if (symbols.empty()) return Tavrin::ENO_REPLAY_NO_SYMBOL;
    if (handler == nullptr) return Tavrin::ENO_REPLAY_NO_HANDLER;
    try {
        // The task's own copies; it reaches the client through `this`, which stop (run by the
        // destructor) keeps alive until the task has left the reader thread.
        reader.exec([this, date, symbols, intervals] { readDay(date, symbols, intervals); });
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << " exception: " << e.what() << std::endl;
        return Tavrin::ENO_REPLAY_EXCEPTION;
    } catch (...) {
        KIV_CLOG("error", any) << " unknown exception: " << std::endl;
        return Tavrin::ENO_REPLAY_EXCEPTION;
    }
    return 0;
}

// The order matters: the flag ends the merge at its next callback, stopQueue wakes a reader
// waiting for room, and only then can the thread be joined. Joining first could wait for ever on a
// full queue. Neither flag is reset.
void ReplayLocalBarClient::stop() {
    stopAsked = true;
    stopQueue();
    reader.stop();
}

void ReplayLocalBarClient::readDay(const std::string& date, const std::vector<std::string>& symbols,
                                   const std::vector<BarInterval>& intervals) {
    try {
        // A day start is queued at once, so the consumer may already be waiting on its time-out
        // while the sources are opened.
        addDayStart(date);
        FileInterfaceList daySources = sources(symbols, intervals, date);
        // front() below needs an interval. Without sources or intervals the day is a day start
        // followed by a day end, and popGroup still answers true for it.
        if (!daySources.empty() && !intervals.empty()) {
            // The sorter shares this client without owning it.
            std::shared_ptr<ReplaySender> self(std::shared_ptr<void>(), static_cast<ReplaySender*>(this));
            ReplaySorter sorter(daySources, self, intervals.front());
            const int count = sorter.mergeSortbyString();
            KIV_CLOG("logic", info) << "date:" << date << ", symbol size:" << symbols.size()
                                    << ", quote size:" << count << std::endl;
            if (!sorter.readFailure().empty()) {
                // The rest of the day is unreadable: an error, never a day end after part of it.
                KIV_CLOG("error", any) << "replay read failed|date=" << date << "|" << sorter.readFailure()
                                       << std::endl;
                addError(date, sorter.readFailure());
                return;
            }
        }
        addDayEnd(date);
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "replay reader failed|date=" << date << "|" << e.what() << std::endl;
        // No text goes along, so onReadFailure is not called and the consumer only sees popGroup
        // answer false.
        addError(date);
    } catch (...) {
        KIV_CLOG("error", any) << "replay reader failed|date=" << date << "|unknown exception" << std::endl;
        addError(date);
    }
}

bool ReplayLocalBarClient::onQuote(ReplayData& item) {
    if (stopAsked) return false;
    KIV_CLOG("logic", debug) << "add replay data ,symbol:" << item.symbol << "|type=" << item.type << std::endl;
    // The event alone is queued: the sorter's item keeps its texts for the next record.
    kiv::EventPtr event = kiv::createEvent(EN_QUOTE, item.symbol, "");
    try {
        fillQuote(item, event->getObject<Quote>());
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "bad replay record left out|time=" << item.timeText << "|" << e.what() << std::endl;
        // True keeps the merge going: one unreadable record costs that record, not the day.
        return true;
    }
    return addQuote(std::move(event));
}

bool ReplayLocalBarClient::onQuoteGroupEnd(int64_t timeMs) {
    if (stopAsked) return false;
    ReplayData item;
    item.type = RDT_GROUP_END;
    item.time = timeMs;
    // Not a quote, so this queues the quotes gathered before it as well; the answer is false only
    // after stop.
    if (!addData(std::move(item))) return false;
    KIV_CLOG("logic", debug) << "add group replay data:" << "|type=" << RDT_GROUP_END << std::endl;
    return true;
}

// ---- the runner's handle ----------------------------------------------------------------------

BTReplay::BTReplay(BTReplayRunner* runner_, ReplayLocalBarClient::SourceFactory sources_)
    : runner(runner_), sources(std::move(sources_)) {}

// Someone may still hold the client through getClient, so the reader is stopped here rather than
// left to the client's destructor.
BTReplay::~BTReplay() {
    if (client) client->stop();
}

std::string BTReplay::backTestId() const { return runner ? runner->getBackTestId() : std::string(); }

int32_t BTReplay::init() {
    KIV_CLOG("logic", info) << "bar or tick in local dir!" << std::endl;
    if (client) client->stop();
    client = std::make_shared<ReplayLocalBarClient>(this, sources);
    const int32_t rc = client->init("", backTestId());
    if (rc != 0) {
        KIV_CLOG("logic", error) << "replay init error:" << Tavrin::error_code_to_name(rc) << std::endl;
        KIV_CLOG("error", any) << "replay init error:" << Tavrin::error_code_to_name(rc) << std::endl;
    }
    return rc;
}

int32_t BTReplay::set(const std::vector<std::string>& symbols, const std::string& date) {
    static const std::vector<BarInterval> kNone;
    // Without a runner the list is empty and the day passes without quotes. `kNone` is static so
    // that the reference has a lasting object to bind to.
    const std::vector<BarInterval>& gran = runner ? runner->getBackTestParam().gran : kNone;
    const int32_t rc = client->set(date, symbols, gran);
    if (rc != 0) {
        KIV_CLOG("logic", error) << "replay set error:" << Tavrin::error_code_to_name(rc) << std::endl;
        KIV_CLOG("error", any) << "replay set error:" << Tavrin::error_code_to_name(rc) << std::endl;
    }
    return rc;
}

bool BTReplay::popGroup() { return client->popGroup(); }

void BTReplay::stop() { client->stop(); }

// A count of 3000000000 gives 2147483647; a bare cast could turn it negative.
int32_t BTReplay::getQuoteCount32() const {
    return quoteCount > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                            : static_cast<int32_t>(quoteCount);
}

void BTReplay::onQuote(kiv::EventPtr& event) {
    ++quoteCount;
    if (runner) runner->onQuoteEvent(event);
}

void BTReplay::onQuoteGroupEnd(int64_t timeMs) {
    KIV_CLOG("logic", debug) << backTestId() << "|onQuoteGroup End! timeExch = "
                             << Tavrin::TimeUtil::ms_to_time_string(timeMs) << "-----------" << std::endl;
    if (runner) runner->onQuoteGroupEnd(timeMs);
}

void BTReplay::onDayEnd(const std::string& date) {
    KIV_CLOG("logic", debug) << backTestId() << "|onDayEnd, date: " << date << std::endl;
    if (runner) runner->onDayEnd(kiv::RZ_Util::fromString<int>(date));
}

// Runs inside popGroup, just before that answers false. The text "symbol=A|table=t" for 20240102
// becomes "date=20240102|symbol=A|table=t". If popGroup answers false and this is still empty, the
// cause was a time-out, stop or another reader error.
void BTReplay::onReadFailure(const std::string& date, const std::string& what) {
    failure = "date=" + date + "|" + what;
}

void BTReplay::onDayStart(const std::string& date) {
    KIV_CLOG("logic", debug) << backTestId() << "|onDayStart, date: " << date << std::endl;
}

}  // namespace algo
