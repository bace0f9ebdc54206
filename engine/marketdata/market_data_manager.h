#pragma once
// The market-data component of one engine resource: owns one adaptor per configured market,
// routes every per-symbol query to the adaptor of the symbol's market (from the engine's
// reference data), turns the adaptors' notifications into quote events on the resource's
// session server, and answers quote requests (EN_QUOTE_REQ 161 with EN_QUOTE_RSP 162).
//
//   algo::MarketDataManager manager("res-global");
//   manager.init(Tavrin::defaultBackTestAdaptorConf(strategy));   // once, before any quote
//   manager.setQuote(quote);                                       // the replay thread
//   manager.getCurrentDailyBar("600000.CS", bar, 20210104);        // any thread
//   manager.clearQuotes();                                         // each simulated day end
//
// Ownership and locking: the manager owns its adaptors (shared pointers) and the listener it
// subscribes. The adaptor maps are written only by init and read without a lock afterwards, so
// init must finish before other threads use the manager; the adaptors' own mutexes guard their
// quotes. The handler table is kiv::ProcessEvent's. Quote requests arrive on the session
// server's "et_market_data" channel thread (or the publisher's, without channel threads); the
// listener operations run on the thread that feeds an adaptor. The session server is looked up
// by resource name (algo::getRemoteSessionServer) and kept until the lookup is replaced.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/strategy_option.h"
#include "engine/base/res_interface.h"
#include "engine/marketdata/market_data_adaptor.h"
#include "framework/base/rz_spin_lock.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_subscription.h"
#include "framework/event/process_event.h"
#include "framework/util/rz_short_text.h"
#include "framework/util/rz_symbol_ids.h"

namespace algo {

class MarketDataManager;

// Subscribed on the session server for the manager; hands events to MarketDataManager::onEvent.
class MarketDataEventListener : public kiv::IEventListener {
  public:
    explicit MarketDataEventListener(MarketDataManager* manager)
        : kiv::IEventListener("MarketDataEventListener", false), manager_(manager) {}
    void onEvent(const kiv::EventPtr& event) override;

  private:
    MarketDataManager* const manager_;
};

class MarketDataManager : public ResInterface,
                          public IMarketDataListener,
                          public kiv::ProcessEvent<MarketDataManager> {
  public:
    explicit MarketDataManager(const std::string& resName);
    ~MarketDataManager() override;

    // Creates the adaptors and subscribes the quote requests; false (logged) on an empty list,
    // a repeated market, an unknown class name or a failing adaptor. Entries before a failure
    // stay registered.
    bool init(const MarketDataConf& conf);

    // ---- per symbol (any thread) ----
    // Empty when the symbol has no reference data or its market no adaptor.
    std::shared_ptr<IMarketDataAdaptor> getMarketAdaptor(const std::string& symbol) const;
    // 0; 206 (no quote, or one of another trade date); 221 (no adaptor).
    int32_t getCurrentDailyBar(const std::string& symbol, Quote& bar, int32_t tradeDate) const;
    bool getQuote(const std::string& symbol, Quote& out) const;
    bool getQuoteLast(const std::string& symbol, Quote& out, bool subscribeIfMissing) const;
    // Feeds the quote to its symbol's adaptor; false when there is none.
    bool setQuote(const Quote& quote) const;
    void clearQuotes() const;

    // ---- events ----
    void onEvent(const kiv::EventPtr& event);
    void processQuoteReqEvent(const kiv::EventPtr& event);

    // ---- the adaptors' listener ----
    void onQuote(const std::string& name, const Quote& quote) override;
    void onQuoteEvent(const std::string& name, const kiv::EventPtr& event) override;
    void onQuoteEx(const std::string& name, const Quote& quote) override;
    void onQuoteExEvent(const std::string& name, const kiv::EventPtr& event) override;
    void onState(const std::string& name, bool bToConnected) override;

    const std::vector<std::string>& getRunningMarkets() const { return runningMarkets; }

  private:
    bool initAdaptor(const MarketDataConf& conf);
    // The entry of the symbol's market in adaptorsByMarket (fixed once init ran), or nullptr.
    // symbolId: the symbol's id in this process (a replayed quote's), 0 for none.
    const std::shared_ptr<IMarketDataAdaptor>* adaptorOf(const std::string& symbol, uint32_t symbolId = 0) const;
    // adaptorOf from the reference data, every time.
    const std::shared_ptr<IMarketDataAdaptor>* lookUpAdaptor(const std::string& symbol) const;
    // Found entries by symbol, kept while the reference data's change count stays.
    const std::shared_ptr<IMarketDataAdaptor>* cachedAdaptor(const std::string& symbol, uint32_t symbolId,
                                                             uint64_t changes) const;
    void rememberAdaptor(const std::string& symbol, uint32_t symbolId,
                         const std::shared_ptr<IMarketDataAdaptor>* adaptor, uint64_t changes) const;
    kiv::EventSubscription* sessionServer() const;

    std::map<std::string, std::shared_ptr<IMarketDataAdaptor>> adaptorsByMarket;
    std::set<IMarketDataAdaptor*> adaptorSet;
    std::vector<std::string> runningMarkets;
    kiv::RZ_AutoPtr<MarketDataEventListener> eventListener;
    // A quote's symbol found its adaptor through the reference data's lock, a callback and two
    // look-ups; the cache keeps the answer until the reference data changes. Its entries point
    // into adaptorsByMarket, whose nodes are never removed, so a later init needs no clearing.
    mutable kiv::RZ_SpinLock adaptorCacheLock;
    mutable std::unordered_map<std::string, const std::shared_ptr<IMarketDataAdaptor>*, kiv::RZ_ShortTextHash,
                               kiv::RZ_ShortTextEqual>
        adaptorCache;  // adaptorCacheLock
    mutable kiv::RZ_SymbolSlots<const std::shared_ptr<IMarketDataAdaptor>*> adaptorById;  // adaptorCacheLock: the same
    mutable uint64_t adaptorCacheChanges = 0;  // adaptorCacheLock: the change count its entries were read at
    mutable kiv::RZ_SpinLock serverLock;
    mutable kiv::EventSubscription* cachedServer = nullptr;  // serverLock
    mutable uint64_t cachedGeneration = 0;                   // serverLock
};

}  // namespace algo
