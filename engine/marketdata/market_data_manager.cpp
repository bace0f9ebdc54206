/*
 * Connects the engine's quotes and quote queries with the adaptor responsible for each symbol's
 * market, and publishes what the adaptors report. init fills the market table and then subscribes
 * the quote requests. After that a query or an incoming quote goes through adaptorOf, which
 * answers from a cache tied to the reference data's change count or looks the market up again. The
 * adaptors' notifications come back through the listener methods at the end and leave as events on
 * the session server. Quote requests take the other way in, through onEvent to
 * processQuoteReqEvent.
 */
#include "engine/marketdata/market_data_manager.h"

#include <exception>
#include <utility>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

constexpr const char* kMarketDataChannel = "et_market_data";

// Making and freeing a quote event costs about as much as publishing it. When no listener kept
// the thread's last event of an id (only the spare holds it), it is filled again instead, reset
// to exactly what kiv::createEvent(id, symbol, "") gives. The spare is empty while an event is
// out, so a quote published from inside a listener gets an event of its own.
class QuoteEventSpare {
  public:
    explicit QuoteEventSpare(int32_t id) : id_(id) {}

    // The swap empties spare_ before the event goes out. If a listener publishes on the same
    // thread, the inner take therefore creates a second event, the inner giveBack stores that one,
    // and the outer giveBack then replaces it with its own.
    kiv::EventPtr take(const Quote& quote) {
        kiv::EventPtr event;
        event.swap(spare_);
        if (event) {
            resetToFresh(*event, quote.symbol);
        } else {
            event = kiv::createEvent(id_, quote.symbol, "");
        }
        // The payload is set on both paths, so a refilled event needs no separate clearing of the
        // quote it carried before.
        event->setObject(quote);
        return event;
    }

    // Kept as the spare only when nobody else holds it; an event a listener kept stays the
    // listener's and is never filled again.
    void giveBack(kiv::EventPtr&& event) {
        // A count of 1 means the pointer passed in is the last one. With a count of 2 a listener
        // still has the event, so nothing is stored and the listener's copy keeps its content.
        if (event && event->getRef() == 1) spare_ = std::move(event);
    }

  private:
    // Listeners may have changed the header (a remote pass stamps sendTime) or the client.
    static void resetToFresh(kiv::Event& event, const std::string& tag) {
        kiv::EventInfo& header = event.getHeader();
        // The id is read before resetDefault and written back after it, because the reset covers
        // the header that holds it.
        const int32_t id = header.eName;
        header.resetDefault();
        // Taken from a newly built struct, so a refilled header starts with the same precision as
        // a new one.
        header.precision = kiv::ZelStructBase().precision;
        header.eName = id;
        header.tag = tag;
        event.clearClientId();
        event.enableContext();
    }

    // One spare serves one event id, which is why a refilled event can keep the id already in its
    // header.
    const int32_t id_;
    kiv::EventPtr spare_;
};

}  // namespace

// manager_ is a plain pointer that keeps nothing alive, so the manager's destructor has to mark
// the listener terminated before the manager is gone.
void MarketDataEventListener::onEvent(const kiv::EventPtr& event) { manager_->onEvent(event); }

MarketDataManager::MarketDataManager(const std::string& resName) : ResInterface(resName) {}

// Without a listener init never got as far as subscribing, and there is nothing to undo. Otherwise
// the listener is terminated first and unsubscribed second, so the mark is already set while the
// subscription is being taken down.
MarketDataManager::~MarketDataManager() {
    if (!eventListener) return;
    // The session server may hold the listener longer than the manager lives.
    eventListener->setTerminated(true);
    // An exception that left a destructor would end the program, so a failing look-up or
    // unsubscribe is logged and dropped here. The arguments repeat the id, the empty tag and the
    // resource name used in init.
    try {
        sessionServer()->unsubscribe(kiv::IEventListenerPtr(eventListener.get()), EN_QUOTE_REQ, "", 0, getResName());
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

// The generation is read before the look-up. If the lookup is replaced in between, the pointer is
// stored under the old generation, the next call sees a mismatch and looks again. The spin lock is
// not held during the look-up itself, so two threads may both do it; the later store wins.
kiv::EventSubscription* MarketDataManager::sessionServer() const {
    // Looked up again whenever the lookup is replaced; kept otherwise (servers are not removed).
    const uint64_t generation = sessionServerLookupGeneration();
    {
        kiv::RZ_SpinLock::Lock guard(serverLock);
        if (cachedServer != nullptr && cachedGeneration == generation) return cachedServer;
    }
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    kiv::RZ_SpinLock::Lock guard(serverLock);
    cachedServer = server;
    cachedGeneration = generation;
    return server;
}

bool MarketDataManager::init(const MarketDataConf& conf) {
    try {
        registerMarketDataAdaptors();
        if (!initAdaptor(conf)) return false;
        if (eventListener) return true;  // a later init adds markets; the requests are subscribed
        eventListener = new MarketDataEventListener(this);
        // Registered before the subscription, since a request can arrive on the channel thread as
        // soon as the subscription exists and must find its handler.
        registerHandler(EN_QUOTE_REQ, &MarketDataManager::processQuoteReqEvent);
        sessionServer()->subscribeOnThread(kMarketDataChannel, kiv::IEventListenerPtr(eventListener.get()), EN_QUOTE_REQ,
                                           "", getResName());
        return true;
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "exception:" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
    }
    return false;
}

// Works through the entries in order and stops at the first failure. The repetition check compares
// with runningMarkets, which also holds extra markets and those of earlier init calls: after an
// entry for market X with extra market Y, a later entry whose market is Y is refused.
bool MarketDataManager::initAdaptor(const MarketDataConf& conf) {
    if (conf.adaptors.empty()) {
        KIV_CLOG("logic", error) << "no running market is config!" << std::endl;
        return false;
    }
    for (const MarketAdaptorConf& entry : conf.adaptors) {
        for (const std::string& running : runningMarkets) {
            if (running != entry.market) continue;
            KIV_CLOG("logic", error) << "running market repetition!market:" << entry.market << std::endl;
            return false;
        }
        std::shared_ptr<IMarketDataAdaptor> adaptor(
            kiv::ObjectFactoryMgr<IMarketDataAdaptor>::getInstance()->createObject(entry.adaptor));
        if (!adaptor) {
            ALGO_LOG_FAILURE("create adaptor failed!adaptor:" << entry.market << "|sAdaptor=" << entry.adaptor);
            return false;
        }
        // Name and listener are set before init, so a notification the adaptor sends while
        // starting already reaches this manager.
        adaptor->setResName(getResName());
        adaptor->registerListener(this);
        if (!adaptor->init(entry.market, entry.endPoint, entry.initFlag)) {
            ALGO_LOG_FAILURE("adaptor init failed!name:" << entry.market << "|sEndPoint:" << entry.endPoint);
            return false;
        }
        // One adaptor may stand under several markets in adaptorsByMarket. The set holds it once,
        // so clearQuotes clears it once.
        adaptorSet.insert(adaptor.get());
        adaptorsByMarket[entry.market] = adaptor;
        runningMarkets.push_back(entry.market);
        for (const std::string& extra : entry.extraMarkets) {
            adaptorsByMarket[extra] = adaptor;
            runningMarkets.push_back(extra);
        }
        KIV_CLOG("logic", info) << "market[" << entry.market << "] kbar/quote init success!" << std::endl;
    }
    return true;
}

// Returns the address of the map's shared pointer, not a copy, so feeding a quote touches no
// reference count. nullptr means an unknown symbol or a market without an adaptor.
const std::shared_ptr<IMarketDataAdaptor>* MarketDataManager::adaptorOf(const std::string& symbol,
                                                                         uint32_t symbolId) const {
    // The count is read before the look-up: an entry read while the data changes is dropped.
    const uint64_t changes = RefDataManager::getInstance()->changeCount();
    if (const auto* cached = cachedAdaptor(symbol, symbolId, changes)) return cached;
    const std::shared_ptr<IMarketDataAdaptor>* adaptor = lookUpAdaptor(symbol);
    // Only a hit is remembered. A symbol without an adaptor is looked up, and where its market is
    // missing logged, on each call.
    if (adaptor != nullptr) rememberAdaptor(symbol, symbolId, adaptor, changes);
    return adaptor;
}

// Tries the slot of the symbol id first and the symbol's text second. A hit by text is also stored
// under the id, so the next quote with that id skips the hashing. Any difference in the change
// count makes the whole cache a miss; the clearing is left to rememberAdaptor.
const std::shared_ptr<IMarketDataAdaptor>* MarketDataManager::cachedAdaptor(const std::string& symbol,
                                                                             uint32_t symbolId,
                                                                             uint64_t changes) const {
    kiv::RZ_SpinLock::Lock guard(adaptorCacheLock);
    if (adaptorCacheChanges != changes) return nullptr;
    if (const auto* const* kept = adaptorById.find(symbolId)) return *kept;
    const auto found = adaptorCache.find(symbol);
    if (found == adaptorCache.end()) return nullptr;
    adaptorById.keep(symbolId, found->second);
    return found->second;
}

// The cache holds answers of a single change count. With entries read at count 7, an answer read
// at 6 is thrown away, one read at 7 is added, and one read at 8 clears everything and starts the
// cache anew at 8.
void MarketDataManager::rememberAdaptor(const std::string& symbol, uint32_t symbolId,
                                        const std::shared_ptr<IMarketDataAdaptor>* adaptor, uint64_t changes) const {
    kiv::RZ_SpinLock::Lock guard(adaptorCacheLock);
    if (changes < adaptorCacheChanges) return;  // read before a change another thread has seen
    if (changes != adaptorCacheChanges) {
        adaptorCache.clear();
        adaptorById.drop();
        adaptorCacheChanges = changes;
    }
    adaptorCache.emplace(symbol, adaptor);
    adaptorById.keep(symbolId, adaptor);
}

const std::shared_ptr<IMarketDataAdaptor>* MarketDataManager::lookUpAdaptor(const std::string& symbol) const {
    // Read in place under the reference data's lock: a quote needs only the market's name.
    struct Found {
        const MarketDataManager* self;
        const std::shared_ptr<IMarketDataAdaptor>* adaptor = nullptr;
        std::string missingMarket;
    } found{this, nullptr, {}};
    const bool known = RefDataManager::getInstance()->readRefData(symbol, [&found](const RefData& refData) {
        const auto entry = found.self->adaptorsByMarket.find(refData.marketName);
        if (entry != found.self->adaptorsByMarket.end()) {
            found.adaptor = &entry->second;
        } else {
            found.missingMarket = refData.marketName;
        }
    });
    // One exit for two cases: an unknown symbol, where adaptor is still nullptr, and a success.
    // The lines below run for a known symbol whose market has no adaptor, and they list the
    // configured markets after the reference data's callback has returned.
    if (!known || found.adaptor != nullptr) return found.adaptor;
    KIV_CLOG("error", any) << "symbol adaptor not found! symbol=" << symbol << "|market=" << found.missingMarket
                           << std::endl;
    for (const auto& entry : adaptorsByMarket) KIV_CLOG("error", any) << entry.first << std::endl;
    return nullptr;
}

// Hands out a copy of the shared pointer, so the caller keeps the adaptor alive for as long as it
// uses it. No symbol id is passed, so the search goes by text.
std::shared_ptr<IMarketDataAdaptor> MarketDataManager::getMarketAdaptor(const std::string& symbol) const {
    const std::shared_ptr<IMarketDataAdaptor>* adaptor = adaptorOf(symbol);
    return adaptor != nullptr ? *adaptor : nullptr;
}

// Without an adaptor the error code is returned and bar stays as the caller passed it.
int32_t MarketDataManager::getCurrentDailyBar(const std::string& symbol, Quote& bar, int32_t tradeDate) const {
    if (const auto adaptor = getMarketAdaptor(symbol)) return adaptor->getCurrentDailyBar(symbol, bar, tradeDate);
    ALGO_LOG_FAILURE("resName = " << getResName() << ",symbol = " << symbol << " no adaptor!");
    return Tavrin::ENO_MARKET_NO_ADAPTOR_CONFIG;
}

bool MarketDataManager::getQuote(const std::string& symbol, Quote& out) const {
    if (const auto adaptor = getMarketAdaptor(symbol)) return adaptor->getQuote(symbol, out);
    ALGO_LOG_FAILURE("resName = " << getResName() << ",symbol = " << symbol << "no adaptor!");
    return false;
}

bool MarketDataManager::getQuoteLast(const std::string& symbol, Quote& out, bool subscribeIfMissing) const {
    if (const auto adaptor = getMarketAdaptor(symbol)) return adaptor->getQuoteLast(symbol, out, subscribeIfMissing);
    ALGO_LOG_FAILURE(getResName() << "|symbol = " << symbol << " no adaptor!");
    return false;
}

// Passes the quote's symbolId along, so a replayed quote can find its adaptor by slot instead of
// by text.
bool MarketDataManager::setQuote(const Quote& quote) const {
    if (const std::shared_ptr<IMarketDataAdaptor>* adaptor = adaptorOf(quote.symbol, quote.symbolId)) {
        (*adaptor)->onQuote(quote);
        return true;
    }
    ALGO_LOG_FAILURE("MarketDataManager::setQuote,resName = " << getResName() << ",symbol = " << quote.symbol
                                                              << "no adaptor!");
    return false;
}

void MarketDataManager::clearQuotes() const {
    for (IMarketDataAdaptor* adaptor : adaptorSet) adaptor->clearQuotes();
}

// Exceptions from a handler end here, so a malformed request does not break the session server's
// thread that delivers it.
void MarketDataManager::onEvent(const kiv::EventPtr& event) {
    try {
        KIV_CLOG("logic", info) << "MarketDataManager onevent=" << event->toString() << std::endl;
        if (processEvent(event) == kNoHandler) {
            KIV_CLOG("error", any) << "event process func not found! ename=" << event->getName() << std::endl;
            KIV_CLOG("logic", debug) << "event process func not found! ename=" << event->getName() << std::endl;
        }
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

// A request is answered whether or not a quote exists: a miss carries ENO_QUOTE_NOT_FOUND and no
// quote object. Passing true asks the adaptor to subscribe a missing symbol, so a later request
// may succeed.
void MarketDataManager::processQuoteReqEvent(const kiv::EventPtr& event) {
    const std::string symbol = event->getObject<QuoteId>().symbol;
    KIV_CLOG("logic", info) << "onquote req: id = " << symbol << std::endl;
    Quote quote;
    const bool found = getQuoteLast(symbol, quote, true);
    kiv::EventPtr response =
        kiv::createRspEvent(EN_QUOTE_RSP, event, found ? Tavrin::ENO_SUCC : Tavrin::ENO_QUOTE_NOT_FOUND);
    if (found) response->setObject(quote);
    sessionServer()->sendLocalAndRemoteEvent(response);
}

void MarketDataManager::onQuote(const std::string&, const Quote& quote) {
    // One spare for each thread, shared by the managers that publish on it, so it needs no lock.
    // If sending throws, the event is destroyed and the spare stays empty; the next take creates a
    // new one.
    thread_local QuoteEventSpare spare(EN_QUOTE);
    kiv::EventPtr event = spare.take(quote);
    sessionServer()->sendLocalAndRemoteEvent(event);
    spare.giveBack(std::move(event));
}

// The adaptor's own event goes out unchanged and does not pass through a spare, so it is not
// refilled here.
void MarketDataManager::onQuoteEvent(const std::string&, const kiv::EventPtr& event) {
    sessionServer()->sendLocalAndRemoteEvent(event);
}

// Uses sendEvent where onQuote uses sendLocalAndRemoteEvent. It has a spare of its own because a
// spare is bound to one event id.
void MarketDataManager::onQuoteEx(const std::string&, const Quote& quote) {
    thread_local QuoteEventSpare spare(EN_QUOTE_EX);
    kiv::EventPtr event = spare.take(quote);
    sessionServer()->sendEvent(event);
    spare.giveBack(std::move(event));
}

// Unlike onQuoteEvent, the quote is taken out and published again in an event made here; the
// adaptor's event itself is not sent.
void MarketDataManager::onQuoteExEvent(const std::string& name, const kiv::EventPtr& event) {
    onQuoteEx(name, event->getObject<Quote>());
}

// Changes no state: queries go on being routed to an adaptor that reported a lost connection.
void MarketDataManager::onState(const std::string& name, bool bToConnected) {
    KIV_CLOG("logic", any) << "manager onState!marketname:" << name << "|bToConnected:" << (bToConnected ? 1 : 0)
                           << std::endl;
}

}  // namespace algo
