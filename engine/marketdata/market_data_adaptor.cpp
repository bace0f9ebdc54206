/*
 * Caches each symbol's latest quote and passes quotes on to listeners, holding back those that
 * come too soon. A notified quote first updates the cache, the notification time and perhaps the
 * snapshot under quoteMutex; only after the lock is released are the snapshot event published and
 * the listeners called. Queries read the same caches and may trigger a subscription. The
 * down-stream sink and the record of skipped markets are shared by all adaptors in the process.
 */
#include "engine/marketdata/market_data_adaptor.h"

#include <atomic>
#include <exception>
#include <memory>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

KIV_DEFINE_OBJECT_FACTORY(algo::IMarketDataAdaptor)

namespace algo {

namespace {

// An atomic shared pointer lets the sink be replaced while another thread is calling it: the
// caller's copy keeps the old function alive until it returns.
std::atomic<std::shared_ptr<const DownStreamQuoteSink>>& sinkSlot() {
    static std::atomic<std::shared_ptr<const DownStreamQuoteSink>> slot;
    return slot;
}

// Markets whose skipped hand-off has been reported, so each is reported once.
class SkippedMarkets {
  public:
    bool firstTime(const std::string& market) {
        std::lock_guard<std::mutex> guard(mutex_);
        return markets_.insert(market).second;
    }

  private:
    std::mutex mutex_;
    std::set<std::string> markets_;
};

SkippedMarkets& skippedMarkets() {
    static SkippedMarkets markets;
    return markets;
}

}  // namespace

void setDownStreamQuoteSink(DownStreamQuoteSink sink) {
    // An empty function is stored as null, which handDownStream takes as having no sink.
    sinkSlot().store(sink ? std::make_shared<const DownStreamQuoteSink>(std::move(sink)) : nullptr);
}

bool IMarketDataAdaptor::getQuote(const std::string& symbol, Quote& out) const {
    std::lock_guard<std::mutex> guard(quoteMutex);
    const auto found = lastQuotes.find(symbol);
    if (found == lastQuotes.end()) return false;
    out = found->second.quote;
    return true;
}

bool IMarketDataAdaptor::getQuoteLast(const std::string& symbol, Quote& out, bool subscribeIfMissing) {
    if (symbol.empty()) {
        ALGO_LOG_FAILURE("not support quote with empyth symbol!");
        return false;
    }
    bool realtime = false;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(quoteMutex);
        if (const auto last = lastQuotes.find(symbol); last != lastQuotes.end()) {
            out = last->second.quote;
            // Only this branch counts as realtime. A persisted hit returns true as well, yet still
            // leads to a subscription when one was asked for.
            realtime = found = true;
        } else if (const auto persisted = persistedQuotes.find(symbol); persisted != persistedQuotes.end()) {
            out = persisted->second;
            found = true;
        }
    }
    if (subscribeIfMissing && !realtime) {
        KIV_CLOG("logic", warn) << "quote not in realtime ! do subscibe!symbol=" << symbol << std::endl;
        // Called after quoteMutex is released, since a source that delivers a quote from within
        // doSubscribe would need that mutex.
        subscribeQuote(symbol);
    }
    return found;
}

int32_t IMarketDataAdaptor::getKBar(const std::string& symbol, int32_t tradeDate, Quote& bar) {
    if (!getQuoteLast(symbol, bar, false)) {
        KIV_CLOG("logic", error) << "bar not found" << tradeDate << "|" << symbol << std::endl;
        return Tavrin::ENO_KBAR_NOT_EXSIT;
    }
    if (static_cast<int64_t>(bar.tradeDate) == tradeDate) return Tavrin::ENO_SUCC;
    KIV_CLOG("logic", error) << "bar trade date not match" << tradeDate << "|" << symbol << std::endl;
    return Tavrin::ENO_KBAR_NOT_EXSIT;
}

void IMarketDataAdaptor::clearQuotes() {
    std::lock_guard<std::mutex> guard(quoteMutex);
    // The slots hold iterators into lastQuotes, so they must be dropped along with its entries or
    // a later look-up by id would follow a dead one.
    lastById.drop();
    lastQuotes.clear();
    persistedQuotes.clear();
}

void IMarketDataAdaptor::refreshLastQuote(const Quote& quote) { refreshAndRecord(quote, false); }

int64_t IMarketDataAdaptor::refreshAndRecord(const Quote& quote, bool notifying) {
    bool persisted = false;
    int64_t before = 0;
    {
        std::lock_guard<std::mutex> guard(quoteMutex);
        LastQuote& last = kiv::entryForSymbol(lastQuotes, lastById, quote.symbol, quote.symbolId)->second;
        last.quote = quote;
        before = last.notifiedAt;
        if (notifying) {
            // The listeners in order, each deciding with the time recorded so far.
            for (size_t i = 0; i < listeners.size(); ++i) {
                // With notifyInterval 1000 and a last time of 5000, a quote at 5400 is throttled
                // for every listener. One at 6200 passes for the first, which moves the time to
                // 6200; the next then sees a difference of 0 and is throttled.
                if (!throttled(quote.timeExch, last.notifiedAt)) last.notifiedAt = quote.timeExch;
            }
        }
        if (persistInterval != 0) {
            const auto stored = persistedQuotes.find(quote.symbol);
            if (stored == persistedQuotes.end()) {
                persistedQuotes.emplace(quote.symbol, quote);
                persisted = true;
            } else if (quote.timeExch - stored->second.timeExch > persistInterval) {
                stored->second = quote;
                persisted = true;
            }
        }
    }
    // In run modes up to 1 the snapshot is still kept, but no event is published.
    if (!persisted || persistInterval == 0 || runMode() <= 1) return before;
    KIV_CLOG("logic", debug) << resName << "|refresh lastest quote succ!symbol:" << quote.symbol << std::endl;
    kiv::EventPtr event = kiv::createEvent(EN_QUOTE_PERSISTENCE_LAST, quote.symbol, "");
    event->setObject(quote);
    getRemoteSessionServer(resName)->sendLocalAndRemoteEvent(event);
    return before;
}

void IMarketDataAdaptor::notifyQuote(const Quote& quote) {
    KIV_CLOG("logic", debug) << "IMarketDataAdaptor::notifyQuote:" << quote.symbol << std::endl;
    // The times are recorded with the cache update; the calls replay the same decisions.
    int64_t last = refreshAndRecord(quote, true);
    for (IMarketDataListener* listener : listeners) {
        if (throttled(quote.timeExch, last)) {
            listener->onQuoteEx(name, quote);
            continue;
        }
        // Zero means no unthrottled notification since the entry was made. The first listener's
        // pass sets last, so later listeners do not repeat the hand-off; after clearQuotes it
        // happens again.
        if (last == 0 && runMode() == 2) handDownStream(quote);
        listener->onQuote(name, quote);
        last = quote.timeExch;
    }
}

// Run mode 2: the symbol's first quote also primes the simulated down-stream adaptor of the
// market. Without one the hand-off is skipped, reported once per market; nothing is thrown.
void IMarketDataAdaptor::handDownStream(const Quote& quote) {
    const std::shared_ptr<const DownStreamQuoteSink> sink = sinkSlot().load();
    bool handed = false;
    try {
        handed = sink && (*sink)(name, quote);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("down-stream hand-off failed|market=" << name << "|symbol=" << quote.symbol << "|" << e.what());
        return;
    }
    // The sink is tried for each such quote even after a market was reported, so one set later
    // takes effect.
    if (!handed && skippedMarkets().firstTime(name)) {
        ALGO_LOG_FAILURE("no down-stream adaptor, quotes not handed on|market=" << name << "|symbol=" << quote.symbol);
    }
}

void IMarketDataAdaptor::subscribeQuote(const std::string& symbol) {
    // Held across doSubscribe so that two threads cannot both request the same symbol. The mutex
    // is not recursive, so doSubscribe must not call subscribeQuote or isSubscribed.
    std::lock_guard<std::mutex> guard(subscribeMutex);
    if (subscribedSymbols.count(symbol) != 0) {
        KIV_CLOG("logic", info) << "quote is already subscribed succ|symbol=" << symbol << std::endl;
        return;
    }
    // A refused symbol is not recorded, so the next call asks the source again.
    if (doSubscribe(symbol) != 0) return;
    KIV_CLOG("logic", info) << "subscibe quote succ|symbol=" << symbol << std::endl;
    subscribedSymbols.insert(symbol);
}

bool IMarketDataAdaptor::isSubscribed(const std::string& symbol) const {
    std::lock_guard<std::mutex> guard(subscribeMutex);
    return subscribedSymbols.count(symbol) != 0;
}

bool BackTestAdaptor::init(const std::string& market, const std::string&, bool) {
    // The market becomes the adaptor's name; the end point and the flag are ignored, as replayed
    // quotes are pushed in through onQuote.
    name = market;
    return true;
}

void BackTestAdaptor::onQuote(const Quote& quote) {
    KIV_CLOG("logic", debug) << resName << "|recv quote: " << quote << std::endl;
    refreshLastQuote(quote);
}

void registerMarketDataAdaptors() {
    static std::once_flag once;
    std::call_once(once, [] {
        kiv::ObjectFactoryMgr<IMarketDataAdaptor>::getInstance()->registerCreator(
            "BackTestAdaptor", []() -> IMarketDataAdaptor* { return new BackTestAdaptor; });
    });
}

}  // namespace algo
