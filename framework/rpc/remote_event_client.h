#pragma once
// A process's link to a remote event servant: an event hub ("ResClient") whose subscriptions
// are mirrored to the servant over the RPC client.
//
//   auto client = kiv::RemoteEventClient::create(
//       "Event.EventServer.EventObj@tcp -h 10.0.0.1 -p 9000:tcp -h 10.0.0.2 -p 9000",
//       nullptr, true, kiv::RemoteEventClientConfig());
//   client->attach("user-1");
//   client->subscribe(listener, EN_ORDER_RSP, "", 0, "");   // local, and at the servant
//   client->sendRemoteEvent(order);                          // one-way, queued until connected
//   int ret = client->sendAndResponse(request, EN_QUERY_RSP, reply, 3000);
//
// Every connection carries event frames both ways (remote_async_event_builder.h). After each
// established connection the remembered subscriptions and attachments are sent again; after
// four closes spread over more than rotateAfterMs the client moves to the next endpoint.
//
// Each client owns its proxies: their cache key carries a "#<n>" suffix of this client (cut
// before the wire), so two clients of the same servant never share pushes or settings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "framework/base/rz_rw_lock.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/event/event_subscription.h"
#include "framework/net/rz_endpoint.h"
#include "framework/rpc/servant_proxy.h"

namespace kiv {

struct RemoteEventClientConfig {
    bool heartbeatOnReset = true;
    int32_t reconnectSeconds = 3;
    int32_t asyncTimeout = 60000;   // ms
    std::string proxyType;          // "socks4", "socks5", "http"; anything else: none
    std::string proxyAddr;          // endpoint text of the connect proxy
    std::string proxyUser;
    std::string proxyPassword;
    std::string servant;            // extendParam "SERVANT" of outgoing events when set
    bool orderedCallbacks = true;
    int32_t rotateAfterMs = 10000;
    int32_t heartbeatInterval = 10000;  // ms
    bool batchMode = false;
};

class RemoteEventClient;

// Pushed events and connection notices of the client's proxies; holds the client weakly.
class EventPushCallback : public ServantProxyCallback {
  public:
    explicit EventPushCallback(std::weak_ptr<RemoteEventClient> client)
        : client_(std::move(client)) {}
    int onDispatch(ReqMessagePtr message) override;
    void onClose(const std::string& endpoint) override;
    void onConnect(const std::string& endpoint) override;

  private:
    std::weak_ptr<RemoteEventClient> client_;
};

// Turns the hub's timer heartbeats into heartbeats to the servant.
class HBeatListener : public IEventListener {
  public:
    explicit HBeatListener(std::weak_ptr<RemoteEventClient> client)
        : IEventListener("HeartBeatListener", false), client_(std::move(client)) {}
    void onEvent(const EventPtr& event) override;

  private:
    std::weak_ptr<RemoteEventClient> client_;
};

class RemoteEventClient : public EventSubscription,
                          public std::enable_shared_from_this<RemoteEventClient> {
  public:
    using StateCallback = std::function<void(bool up, const RZ_Endpoint& endpoint)>;
    using Clock = std::function<int64_t()>;
    // A subscription answer that refused: its code (ret) and the entries it names (a refused
    // batch names none). On the client's receiving thread.
    using SubscriptionRefused = std::function<void(int32_t code, const std::vector<EVSubscribe>& entries)>;

    static constexpr int32_t kNotRequestOrResponse = 9998;
    static constexpr int32_t kExchangeFailed = 9999;

    // The client, initialised; empty when the servant text is unusable. An endpoint text the
    // parser refuses raises its RZ_EndpointParse_Exception. Its deleter is destroy.
    static std::shared_ptr<RemoteEventClient> create(const std::string& servantObj,
                                                     StateCallback callback, bool withTimer,
                                                     const RemoteEventClientConfig& config);

    RemoteEventClient(const std::string& servantObj, StateCallback callback, bool withTimer,
                      const RemoteEventClientConfig& config);
    // Deletes the client, on a thread of its own when the last owner let go on its timer thread.
    static void destroy(RemoteEventClient* client);
    // Stops the hub's threads; the proxies stop reconnecting.
    ~RemoteEventClient() override;

    bool init();
    bool initEps(const std::string& servantObj);

    // Attaches the user at the servant and remembers it for every later connection.
    void attach(const std::string& userId);
    // One event to the servant, queued until the connection can take it; never throws.
    void sendRemoteEvent(const EventPtr& event) override;
    // Sends a request (or response) event and waits for the reply of responseId that names it;
    // 0 with the reply (empty when it could not be rebuilt), 9998 for an event of another kind,
    // 9999 when the exchange failed. timeoutMs 0: the proxy's own synchronous time-out.
    int32_t sendAndResponse(const EventPtr& request, int32_t responseId, EventPtr& response,
                            int32_t timeoutMs);
    std::string getCurrentEndpoint();

    // ---- the hub's hooks: mirror subscriptions to the servant ----
    void onSubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                     int32_t clientId, const std::string& resName) override;
    void onUnsubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                       int32_t clientId, const std::string& resName) override;
    void onSubscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                        const std::string& resName) override;
    void onUnsubscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                          const std::string& resName) override;
    void onClear() override;

    // ---- connection side ----
    void onConnected(const std::string& endpoint);
    void onClose(const std::string& endpoint);
    void onSucc(const std::vector<char>& bytes, int32_t requestId);
    void resetClient(bool initial);
    uint32_t getNextIndex();

    // ---- observation ----
    bool isConnected() const noexcept { return connected_.load(); }
    bool isSingleEndpoint() const noexcept { return singleEndpoint_; }
    uint32_t getCurrentIndex() const noexcept { return currentIndex_.load(); }
    size_t proxyCount() const noexcept { return proxies_.size(); }
    int64_t sentCount() const noexcept { return sent_.load(); }
    int64_t receivedCount() const noexcept { return received_.load(); }
    // (id, tag, resource name) of every remembered subscription, in order.
    std::vector<std::tuple<int32_t, std::string, std::string>> subscriptionRecords();
    std::set<std::string> attachedUsers();
    // The clock of the rotation rule (ms); tests move it.
    void setClock(Clock clock);
    // Who is told of a subscription the servant refused (EN_SUBSCRIBE_RSP or EN_SUBSCRIBE_BAT_RSP
    // with a code other than 0); the refusal is logged as one either way, and the answer still
    // reaches the client's local listeners of its id. The subscription stays remembered.
    void onSubscriptionRefused(SubscriptionRefused callback);
    int64_t refusedSubscriptionCount() const noexcept { return refusedSubscriptions_.load(); }
    // The next request id; 0 is skipped.
    int32_t nextRequestId();
    // Test seam: the value the request id counter continues from.
    void setRequestIdCounter(int32_t value) { requestId_.store(value); }

  private:
    using Record = std::tuple<int32_t, std::string, std::string>;  // id, tag, resource name

    static bool staysLocal(int32_t eventId);
    ServantProxyPtr currentProxy() const;
    std::string currentProxyText() const;
    bool endpointMatches(const std::string& endpoint) const;
    void setUpProxy(ServantProxy& proxy);
    void stampOutgoing(Event& event) const;
    EventPtr subscribeEvent(int32_t eventId, const std::string& tag, const std::string& resName,
                            bool subscribe) const;
    // Adds the record; true when the servant does not know it yet (send the subscription).
    bool addRecord(const Record& record, bool temporary);
    // Drops the record; true when nobody holds it any more (send the unsubscription).
    bool dropRecord(const Record& record, bool temporary);
    // The batch request, unchanged, as EN_SUBSCRIBE_BAT_REQ.
    void sendBatch(const EVSubscribeBatReq& request, const std::string& resName);
    void resendSubscriptions();
    void resendAttachments();
    // Logs a subscription answer (a refusal always, as one) and tells the caller of a refusal.
    void takeSubscriptionAnswer(Event& answer);

    const std::string servantObj_;
    const StateCallback stateCallback_;
    const RemoteEventClientConfig config_;
    const uint64_t proxySuffix_;

    std::string objectName_;
    std::vector<RZ_Endpoint> endpoints_;
    std::vector<ServantProxyPtr> proxies_;
    std::atomic<uint32_t> currentIndex_{0};
    bool singleEndpoint_ = false;
    std::string servantParam_;
    ServantProxyCallbackPtr pushCallback_;
    IEventListenerPtr heartbeatListener_;
    EventPtr heartbeatEvent_;

    RZ_RWLock subscriptionLock_;
    std::map<Record, int32_t> tempRecords_;  // sendAndResponse's, counted
    std::set<Record> records_;               // the callers'
    RZ_RWLock attachmentLock_;
    std::set<std::string> attachments_;

    RZ_ThreadRecMutex stateLock_;
    std::atomic<bool> connected_{false};
    std::string currentEndpointText_;  // under stateLock_
    uint32_t closeCount_ = 0;          // under stateLock_
    int64_t firstCloseMs_ = 0;         // under stateLock_
    Clock clock_;                      // under stateLock_

    RZ_ThreadMutex refusedLock_;
    SubscriptionRefused refused_;  // under refusedLock_
    std::atomic<int64_t> refusedSubscriptions_{0};

    std::atomic<int32_t> requestId_{0};
    std::atomic<int64_t> sent_{0};
    std::atomic<int64_t> received_{0};
};

using RemoteEventClientPtr = std::shared_ptr<RemoteEventClient>;

}  // namespace kiv
