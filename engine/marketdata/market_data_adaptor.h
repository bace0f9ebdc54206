#pragma once
// A market-data adaptor: the engine's source of quotes for one market (and a few extra ones).
// It keeps the last quote of every symbol it has seen, answers last-quote and current-daily-bar
// queries, passes new quotes to its listeners (the market-data manager), can keep a
// rate-limited snapshot for persistence, and records the symbols subscribed at its source.
//
//   std::unique_ptr<algo::IMarketDataAdaptor> adaptor(
//       kiv::ObjectFactoryMgr<algo::IMarketDataAdaptor>::getInstance()->createObject("BackTestAdaptor"));
//   adaptor->setResName("res-global");
//   adaptor->registerListener(&manager);
//   adaptor->init("CS", "", false);
//   adaptor->onQuote(quote);            // the feeding thread
//   adaptor->getQuoteLast("600000.CS", out, true);
//
// Locks: quoteMutex guards the quote caches and the notification times; subscribeMutex the
// subscription set, held while doSubscribe runs. The two are never held together, and no
// adaptor lock is held while a listener runs or an event is published. listeners is written
// only during set-up. onQuote runs on one feeding thread at a time; the queries on any thread.
//
// Concrete adaptors are created by class name through kiv::ObjectFactoryMgr; the kit registers
// its own with registerMarketDataAdaptors() (no static initialisers), which the manager calls
// before it creates any.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "framework/event/event.h"
#include "framework/event/object_factory_mgr.h"
#include "framework/util/rz_short_text.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/quote.h"

namespace algo {

// The adaptors' outgoing interface; the market-data manager implements it.
class IMarketDataListener {
  public:
    virtual ~IMarketDataListener() = default;
    virtual void onQuote(const std::string& name, const Quote& quote) = 0;
    virtual void onQuoteEvent(const std::string& name, const kiv::EventPtr& event) = 0;
    virtual void onQuoteEx(const std::string& name, const Quote& quote) = 0;
    virtual void onQuoteExEvent(const std::string& name, const kiv::EventPtr& event) = 0;
    virtual void onState(const std::string& name, bool bToConnected) = 0;
};

class IMarketDataAdaptor {
  public:
    IMarketDataAdaptor() = default;
    virtual ~IMarketDataAdaptor() = default;
    IMarketDataAdaptor(const IMarketDataAdaptor&) = delete;
    IMarketDataAdaptor& operator=(const IMarketDataAdaptor&) = delete;

    // ---- what a concrete adaptor provides ----
    virtual bool init(const std::string& market, const std::string& endPoint, bool initFlag) = 0;
    // Starts the source's feed; nothing here.
    virtual void start() {}
    // Stops the source's feed; true when stopped.
    virtual bool stop() = 0;
    // A quote from the source: notifyQuote here.
    virtual void onQuote(const Quote& quote) { notifyQuote(quote); }
    // 0 when the source subscribed the symbol.
    virtual int32_t doSubscribe(const std::string& symbol) = 0;
    virtual int32_t doUnsubscribe(const std::string& symbol) = 0;

    // ---- queries (any thread) ----
    // The realtime cache only; false (out untouched) when the symbol has no quote.
    bool getQuote(const std::string& symbol, Quote& out) const;
    // The realtime cache, else the persisted snapshot; subscribes a symbol missing from the
    // realtime cache when asked to. False for an empty symbol.
    bool getQuoteLast(const std::string& symbol, Quote& out, bool subscribeIfMissing);
    // The last quote as the symbol's daily bar of tradeDate: 0, or ENO_KBAR_NOT_EXSIT (206)
    // when there is none or it is of another trade date (the quote is copied all the same).
    int32_t getKBar(const std::string& symbol, int32_t tradeDate, Quote& bar);
    int32_t getCurrentDailyBar(const std::string& symbol, Quote& bar, int32_t tradeDate) {
        return getKBar(symbol, tradeDate, bar);
    }
    // Empties the quote caches and the notification times; subscriptions and listeners stay.
    void clearQuotes();

    // ---- feeding (one thread at a time) ----
    void notifyQuote(const Quote& quote);
    void refreshLastQuote(const Quote& quote);
    void subscribeQuote(const std::string& symbol);

    // ---- set-up ----
    void registerListener(IMarketDataListener* listener) { listeners.insert(listener); }
    void setResName(const std::string& res) { resName = res; }
    std::string getResName() const { return resName; }
    const std::string& getName() const { return name; }
    bool isSubscribed(const std::string& symbol) const;

  protected:
    mutable std::mutex subscribeMutex;
    mutable std::mutex quoteMutex;
    std::set<IMarketDataListener*> listeners;
    std::set<std::string> subscribedSymbols;  // subscribeMutex
    std::string name;
    std::string resName;
    // A symbol's latest quote and the timeExch of its last notification without throttling
    // (the lastNotifyTimes entry: 0 while it has none). One entry serves both, so a quote costs
    // one look-up; clearQuotes empties both at once.
    struct LastQuote {
        Quote quote;
        int64_t notifiedAt = 0;
    };
    // By symbol, looked up for every quote.
    std::unordered_map<std::string, LastQuote, kiv::RZ_ShortTextHash, kiv::RZ_ShortTextEqual> lastQuotes;  // quoteMutex
    std::unordered_map<std::string, Quote, kiv::RZ_ShortTextHash, kiv::RZ_ShortTextEqual> persistedQuotes;  // quoteMutex
    // lastQuotes' entries by the symbol id of a replayed quote, dropped with them (quoteMutex).
    kiv::RZ_SymbolSlots<decltype(lastQuotes)::iterator> lastById;
    int64_t persistInterval = 0;  // 0: no persisted snapshot
    int64_t notifyInterval = 0;   // 0: no throttling

  private:
    // refreshLastQuote; also records the notification times the listeners are about to get,
    // returning the time recorded before.
    int64_t refreshAndRecord(const Quote& quote, bool notifying);
    bool throttled(int64_t timeExch, int64_t last) const { return notifyInterval != 0 && timeExch - last < notifyInterval; }
    void handDownStream(const Quote& quote);
};

// The local back-test's adaptor: the runner pushes every replayed quote into it; it only
// refreshes its caches and never notifies listeners.
class BackTestAdaptor : public IMarketDataAdaptor {
  public:
    bool init(const std::string& market, const std::string& endPoint, bool initFlag) override;
    bool stop() override { return true; }
    void onQuote(const Quote& quote) override;
    int32_t doSubscribe(const std::string&) override { return 0; }
    int32_t doUnsubscribe(const std::string&) override { return 0; }
};

// Registers the kit's adaptor classes ("BackTestAdaptor") once; later calls do nothing.
void registerMarketDataAdaptors();

// Where run mode 2 hands a symbol's first notified quote: the simulated down-stream adaptor of
// the market. Answers false when it has none for the market. Unset by default: the hand-off is
// skipped with one line per market.
using DownStreamQuoteSink = std::function<bool(const std::string& market, const Quote& quote)>;
void setDownStreamQuoteSink(DownStreamQuoteSink sink);

}  // namespace algo

KIV_DECLARE_OBJECT_FACTORY(algo::IMarketDataAdaptor)
