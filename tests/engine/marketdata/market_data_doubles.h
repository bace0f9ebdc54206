/*
 * Gives the market-data tests a scriptable adaptor, listeners that record, and builders for
 * servers, names and quotes. A test registers the adaptor under its class name, takes a session
 * server with a unique name, subscribes a sink to it, and then lets the manager create the adaptor
 * from its configuration. Quotes set through the manager come back as events in the sink, where
 * the test collects them.
 */
#pragma once
// Doubles for the market-data tests: an adaptor fed like a live source (notifies its listeners,
// subscriptions recorded and scriptable), a recording listener, and a session-server subscriber
// that keeps the quote events it receives.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/marketdata/market_data_manager.h"
#include "framework/event/event_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace market_data_doubles {

class LiveStyleAdaptor : public algo::IMarketDataAdaptor {
  public:
    bool init(const std::string& market, const std::string&, bool initFlag) override {
        name = market;
        // With initFlag true the scripted failure is bypassed; otherwise failInit decides.
        return initFlag || !failInit;
    }
    bool stop() override { return true; }
    int32_t doSubscribe(const std::string& symbol) override {
        std::lock_guard<std::mutex> guard(mutex);
        // The call is recorded before the scripted result is returned, so a refused subscription
        // shows up too.
        subscribeCalls.push_back(symbol);
        return subscribeResult;
    }
    int32_t doUnsubscribe(const std::string&) override { return 0; }

    void setIntervals(int64_t persist, int64_t notify) {
        persistInterval = persist;
        notifyInterval = notify;
    }
    std::vector<std::string> subscribed() {
        std::lock_guard<std::mutex> guard(mutex);
        return subscribeCalls;
    }

    // Static because the factory creates the adaptor inside the manager's init, before a test can
    // reach the instance. It outlives a test, so whoever sets it must reset it.
    static inline bool failInit = false;
    int32_t subscribeResult = 0;

  private:
    std::mutex mutex;
    std::vector<std::string> subscribeCalls;
};

inline void registerDoubles() {
    auto* factory = kiv::ObjectFactoryMgr<algo::IMarketDataAdaptor>::getInstance();
    // The spelled-out return type turns the derived pointer into the interface pointer. The name
    // must match the class named in the configuration.
    factory->registerCreator("LiveStyleAdaptor", []() -> algo::IMarketDataAdaptor* { return new LiveStyleAdaptor; });
}

struct RecordingListener : algo::IMarketDataListener {
    void onQuote(const std::string& name, const algo::Quote& quote) override { calls.push_back("quote:" + name + ":" + std::to_string(quote.timeExch)); }
    void onQuoteEvent(const std::string&, const kiv::EventPtr&) override { calls.push_back("quoteEvent"); }
    void onQuoteEx(const std::string& name, const algo::Quote& quote) override { calls.push_back("quoteEx:" + name + ":" + std::to_string(quote.timeExch)); }
    void onQuoteExEvent(const std::string&, const kiv::EventPtr&) override { calls.push_back("quoteExEvent"); }
    void onState(const std::string&, bool) override { calls.push_back("state"); }
    // One list for all callbacks keeps their relative order, with entries such as quote:CS:100.
    // There is no lock, so use it from one thread.
    std::vector<std::string> calls;
};

// Keeps every event of the subscribed ids; delivery on the publishing thread.
class EventSink : public kiv::IEventListener {
  public:
    EventSink() : kiv::IEventListener("EventSink", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::vector<kiv::EventPtr> take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<kiv::EventPtr> out;
        // The swap leaves the sink empty, so each call returns just what arrived since the
        // previous one.
        out.swap(events);
        return out;
    }

  private:
    std::mutex mutex;
    std::vector<kiv::EventPtr> events;
};

// A session server of its own per test, delivering on the publishing thread.
inline kiv::EventSubscription* freshServer(const std::string& resName) {
    kiv::EventSubscription* server = kiv::EventManager::getInstance()->getSessionServer(resName);
    // With delivery on the publishing thread, a test can read its sink as soon as setQuote
    // returns.
    server->setSingleMode(true);
    return server;
}

inline std::string uniqueResName(const std::string& base) {
    // Session servers are looked up by name in a shared instance; the counter keeps one test's
    // subscribers off another's server.
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(counter.fetch_add(1));
}

// With its symbol's id, as the local replay's quotes.
inline algo::Quote quote(const std::string& symbol, int64_t timeExch, uint32_t tradeDate = 20210104) {
    algo::Quote q;
    q.symbol = symbol;
    q.symbolId = kiv::RZ_SymbolIds::idOf(symbol);
    q.timeExch = timeExch;
    q.tradeDate = tradeDate;
    q.last = 10.5;
    return q;
}

}  // namespace market_data_doubles
