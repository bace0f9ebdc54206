#pragma once
// The strategy side of the bar-signal service: a remote event client ("BarClient@" +
// endpoint) that subscribes new bars of the strategy's symbols per bar length (3202, tag
// symbol + "_" + seconds), registers the daily timing notice (3206, answered by 3207 pushes
// tagged with the instance id) and routes what arrives: bars to the day's bar cache and on to
// the strategy, batches of one trade date and bar length to the cache, timing notices to the
// strategy as a custom message plus their bars.
//
//   SignalProxy proxy({cache, dataApi, &context, SignalSettings::fromOption(option)});
//   if (!proxy.initSignal(userId, endpoint, [&](const algo::KBar& b) { context.onNewBar(b); }))
//       ...                                             // no bar client outside a back-test
//   proxy.startThread(tradeDate);
//   proxy.subscribeBarSymbols(symbols);
//   proxy.regTimingDailyBarUpdate(symbols, 15 * 3600);
//
// Threads and locks: onEvent, the handlers, onConnectState and onClose run on the bar client's
// threads; set-up, subscription and registration on the strategy's threads; onBarUpdateBat on
// its caller's. The handler table has its own lock. `stateMutex_` guards the trading-start
// keys, the subscribed set and the client handle (never held across a client call); the
// recursive `timingMutex_` the timing registration and what the last connect report left of
// it. Flags and dates read across threads are atomic. Every operation but initSignal works
// without a client (one line, nothing sent).
//
// The service answers each timing request, so it goes out once per connection: at once when
// the client is connected, otherwise by the report of the next connection, which also repeats
// it after every reconnection unless the caller's own request already travelled on that
// connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"
#include "framework/net/rz_endpoint.h"
#include "framework/rpc/remote_event_client.h"
#include "protocol/bar.h"
#include "strategy/bar/kbar_data_proxy.h"
#include "strategy/signal/signal_context.h"
#include "tavrin/data_api.h"

struct GlobalOption;

namespace Tavrin {

// What the proxy reads of the configuration.
struct SignalSettings {
    struct RequiredBar {
        int64_t seconds = 0;  // bar length
        int32_t count = 0;    // bars to prepare
    };
    std::vector<RequiredBar> requiredBars;  // in the configuration's order
    int32_t matchInterval = -1;             // seconds of the match bar; 0 tick, -1 none
    std::string instanceId;
    bool backTest = false;
    bool localReplay = false;  // the back-test runs in this process, on the local cache
    bool reconnect = false;    // the endpoint section's reconnect flag
    std::string cachePath;

    static SignalSettings fromOption(const GlobalOption& option);
};

// The history-by-count query of get_bars_history.
struct BarsByCountRequest {
    int32_t unit = 2;  // 0 day, 2 minute
    int32_t count = 1;
    int64_t endTimeMs = 0;
    int32_t number = 0;  // bars wanted
    std::string symbol;
    std::vector<std::string> symbols;  // when not empty, the query is for these
    BarOptions options;
};

class SignalProxy;

// Delivers the bar client's events and connection notices to the proxy. The client and its
// threads may outlive the proxy: both roads go through this object, which the proxy detaches
// before it is freed.
class SignalListener : public kiv::IEventListener {
  public:
    explicit SignalListener(SignalProxy* proxy) : kiv::IEventListener("SignalListener", false), proxy_(proxy) {}
    void onEvent(const kiv::EventPtr& event) override;
    void onConnectState(bool connected, const std::string& endpoint);
    void detach();

  private:
    // Held while delivering, so detach waits for a delivery under way; recursive because a
    // delivery may subscribe through this listener again.
    std::recursive_mutex mutex_;
    SignalProxy* proxy_;
};

class SignalProxy : public kiv::ProcessEvent<SignalProxy> {
  public:
    using NewBarCallback = std::function<void(const algo::KBar&)>;
    using ClientFactory = std::function<kiv::RemoteEventClientPtr(
        const std::string& name, kiv::RemoteEventClient::StateCallback callback)>;

    struct Wiring {
        std::shared_ptr<KBarDataProxy> cache;
        std::shared_ptr<DataApi> dataApi;
        SignalContext* context = nullptr;
        SignalSettings settings;
    };

    static constexpr int32_t kNotifyLastSecond = 72000;  // 20:00:00
    static constexpr int32_t kTimingMessageType = 4;

    explicit SignalProxy(Wiring parts);
    virtual ~SignalProxy();
    SignalProxy(const SignalProxy&) = delete;
    SignalProxy& operator=(const SignalProxy&) = delete;

    // ---- set-up ----
    // The bar client for the endpoint, attached under clientId; then the cache's init. False
    // when no client could be made outside a back-test (a back-test runs without one).
    bool initSignal(const std::string& clientId, const kiv::RZ_Endpoint& endpoint, NewBarCallback callback);
    bool initBarNet(const std::string& clientId, const kiv::RZ_Endpoint& endpoint, const std::string& cachePath,
                    kiv::RemoteEventClient::StateCallback callback, bool backTest);
    // Subscribes 3202 per new symbol and required bar length.
    void subscribeBarSymbols(const std::vector<std::string>& symbols);
    // The daily timing notice at a second of the day; nothing in a back-test, for no symbols or
    // for second 0. Sent now when connected, else once the connection is up.
    void regTimingDailyBarUpdate(const std::vector<std::string>& symbols, int32_t notifyTimeSec);
    void reRegTimingDailyBarUpdate();

    // ---- deliveries ----
    int32_t onEvent(const kiv::EventPtr& event);
    // A batch of one trade date and bar length (unit 0 day, 2 minute, 4 tick) into the cache.
    virtual int onBarUpdateBat(int32_t tradeDate, int32_t unit, int32_t count, const algo::KBarList& batch);
    void onNewBar(const algo::KBar& bar, bool fromSubscription);
    void processTimingBarUpdate(const kiv::EventPtr& event);
    // The notice itself, as processTimingBarUpdate hands it on.
    void onTimingNotify(const algo::KBarTimingNotify& notice);
    void onConnectState(bool connected, const std::string& endpoint);
    // A lost connection: nothing while stopping; logged and waited out in a local replay and in
    // a live run; a back-test on the platform without the reconnect flag prints "connect signal
    // proxy failed!" + the endpoint and exits with -1.
    void onClose(const std::string& endpoint);

    // ---- start-up and history ----
    void startThread(int32_t currentTradeDate);
    bool checkStartInTrading(int32_t tradeDate);
    int downloadTradingDayBars(int32_t tradeDate);
    void getBarsByCount(FrameMap& result, const BarsByCountRequest& request);
    static bool hasUnsupportedBarField(const std::vector<std::string>& fields);

    // ---- state ----
    // The strategy is stopping: subscriptions end early and a close of the client is no loss.
    void stop() { stopped_.store(true); }
    int32_t firstTradeDate() const { return firstTradeDate_.load(); }
    int32_t startTradeDate() const { return startTradeDate_.load(); }
    bool startedInTrading() const { return startedInTrading_.load(); }
    int32_t notifyTimeSec() const { return notifyTimeSec_.load(); }
    std::vector<std::string> subscribedSymbols() const;
    kiv::RemoteEventClientPtr client() const;
    const std::shared_ptr<KBarDataProxy>& cache() const { return parts_.cache; }
    // How the bar client is made (kiv::RemoteEventClient::create by default); tests fail it.
    void setClientFactory(ClientFactory factory) { clientFactory_ = std::move(factory); }

  private:
    void onNewBarEvent(const kiv::EventPtr& event);
    bool takeTradingStartKey(int32_t tradeDate, const std::string& key);
    bool isTradingDay(int32_t date, const std::vector<std::string>& markets) const;
    void sendTimingRequestOnce(const kiv::RemoteEventClientPtr& client, const std::vector<std::string>& symbols,
                               int32_t notifyTimeSec);
    void sendTimingRequest(const kiv::RemoteEventClientPtr& client, const std::vector<std::string>& symbols,
                           int32_t notifyTimeSec);
    void onConnected();

    Wiring parts_;
    NewBarCallback newBar_;
    ClientFactory clientFactory_;
    kiv::RZ_AutoPtr<SignalListener> listener_;

    mutable std::mutex stateMutex_;
    kiv::RemoteEventClientPtr client_;
    std::set<std::string> tradingStartKeys_;
    std::unordered_set<std::string> subscribed_;

    std::atomic<int32_t> startTradeDate_{0};
    std::atomic<bool> startedInTrading_{false};
    std::atomic<int32_t> firstTradeDate_{0};
    std::atomic<bool> stopped_{false};

    std::recursive_mutex timingMutex_;
    std::vector<std::string> regTimingSymbols_;
    std::atomic<int32_t> notifyTimeSec_{0};
    // Under the timing lock: the client's report of the current connection was handled, and a
    // registration went out on that connection before its report.
    bool connectReported_ = false;
    bool sentBeforeConnectReport_ = false;
    // The last notice whose date differed from the one before.
    bool noticeDayChanged_ = false;
    std::string noticeDay_;
    int32_t noticeDate_ = 0;
    int64_t noticeClockTime_ = 0;
};

}  // namespace Tavrin
