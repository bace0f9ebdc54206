/*
 * Exchanges events with a servant that may have several endpoints. Each endpoint gets its own
 * proxy at the start, and currentIndex_ picks the one in use; outgoing events are framed and sent
 * through it, while frames from the servant come in through EventPushCallback, are rebuilt and
 * passed to sendEvent. Subscriptions and attached users are recorded so that onConnected can
 * repeat them on a new connection. Repeated closes move the client to the next endpoint. Objects
 * are made by create, because init needs a shared_ptr to exist already.
 */
#include "framework/rpc/remote_event_client.h"

#include <exception>
#include <mutex>
#include <thread>

#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/log/rz_log_stream.h"
#include "framework/rpc/communicator.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// Shared by all clients in the process. The number becomes part of the proxy names, so two clients
// of the same servant ask the communicator for different proxies.
std::atomic<uint64_t> nextProxySuffix{1};

// Lines at kLogAny skip the level check and are written whatever the log level is.
void eventLine(int32_t level, const EventLogSite& site, const std::string& message) {
    if (level == kLogAny || eventLogAdmits(level)) writeEventLine(level, site, message);
}

// The two texts are joined as adjacent literals, so the argument must itself be a string literal.
#define CLIENT_SITE(function) KIV_EVENT_SITE("kiv::RemoteEventClient::" function)

}  // namespace

// ---- companions ----

int EventPushCallback::onDispatch(ReqMessagePtr message) {
    // The callback holds the client weakly because the client owns proxies that are given this
    // callback; a strong handle could close a cycle and keep the client alive. The local
    // shared_ptr keeps it alive until the dispatch ends.
    std::shared_ptr<RemoteEventClient> client = client_.lock();
    if (!client) {
        eventLine(kLogError, KIV_EVENT_SITE("kiv::EventPushCallback::onDispatch"),
                  "weak ptr get failed!");
        return 0;
    }
    const std::shared_ptr<BasePacket>& reply = message->response;
    // Without a body there is no event to rebuild.
    if (!reply || reply->buffer.empty()) return 0;
    client->onSucc(reply->buffer, reply->requestId);
    return 0;
}

void EventPushCallback::onClose(const std::string& endpoint) {
    if (std::shared_ptr<RemoteEventClient> client = client_.lock()) client->onClose(endpoint);
}

void EventPushCallback::onConnect(const std::string& endpoint) {
    if (std::shared_ptr<RemoteEventClient> client = client_.lock()) client->onConnected(endpoint);
}

namespace {
// Set while the hub's timer thread runs a heartbeat: the client must not be destroyed there.
thread_local bool onClientTimerThread = false;
}  // namespace

void HBeatListener::onEvent(const EventPtr& event) {
    if (event->getEName() != EN_HEART_BEAT) return;
    // Set before the client is locked and cleared only after the inner block has released it. If
    // that release drops the last owner, destroy still sees the flag.
    onClientTimerThread = true;
    {
        std::shared_ptr<RemoteEventClient> client = client_.lock();
        if (client) {
            EVHeartBeat& beat = event->getObject<EVHeartBeat>();
            // Both counters restart at each accepted connection, so the beat reports the traffic
            // of the current one.
            beat.sendCount = client->sentCount();
            beat.succCount = client->receivedCount();
            client->sendRemoteEvent(event);
        }
    }
    onClientTimerThread = false;
}

void RemoteEventClient::destroy(RemoteEventClient* client) {
    // The last owner let go during a heartbeat: the destructor joins the timer thread, so it
    // runs on a thread of its own.
    if (onClientTimerThread) {
        // Detached, so the heartbeat goes on without waiting; the destructor can then join the
        // timer thread from outside it.
        std::thread([client] { delete client; }).detach();
        return;
    }
    delete client;
}

// ---- creation ----

std::shared_ptr<RemoteEventClient> RemoteEventClient::create(const std::string& servantObj,
                                                             StateCallback callback,
                                                             bool withTimer,
                                                             const RemoteEventClientConfig& config) {
    // The deleter is the reason for a plain new instead of make_shared. init is a separate step
    // because weak_from_this gives an empty handle until the shared_ptr owns the object.
    std::shared_ptr<RemoteEventClient> client(
        new RemoteEventClient(servantObj, std::move(callback), withTimer, config), &destroy);
    // A client that fails to start is released through destroy and the caller gets null.
    // Exceptions from init, for instance from parsing an endpoint, pass through to the caller.
    if (!client->init()) return nullptr;
    return client;
}

RemoteEventClient::RemoteEventClient(const std::string& servantObj, StateCallback callback,
                                     bool withTimer, const RemoteEventClientConfig& config)
    : EventSubscription("ResClient", withTimer),
      servantObj_(servantObj),
      stateCallback_(std::move(callback)),
      config_(config),
      proxySuffix_(nextProxySuffix.fetch_add(1)),
      clock_(&RZ_Util::nowMs) {}

RemoteEventClient::~RemoteEventClient() {
    // The timer would otherwise fire into a half-destroyed client.
    terminate();
    // The proxies stay cached by the communicator; a gone client's proxies stop reconnecting.
    for (const ServantProxyPtr& proxy : proxies_) {
        // An exception leaving a destructor would end the process, and catching it per proxy lets
        // the remaining ones still be stopped.
        try {
            proxy->setReconnect(0);
        } catch (...) {
        }
    }
}

bool RemoteEventClient::init() {
    eventLine(kLogAny, CLIENT_SITE("init"), "event client init!" + servantObj_);
    // Made before initEps, because setUpProxy hands this callback to each proxy.
    pushCallback_ = new EventPushCallback(weak_from_this());
    if (!initEps(servantObj_)) return false;
    // Set before resetClient, whose optional heartbeat is already stamped with it.
    servantParam_ = config_.servant;
    heartbeatListener_ = new HBeatListener(weak_from_this());
    // The listener is in place before the timer starts, so the first beat finds it. staysLocal
    // keeps this subscription from being sent to the servant.
    subscribe(heartbeatListener_, EN_HEART_BEAT, "", 0, "");
    resetClient(true);
    // Without a timer there is no periodic heartbeat; the only one left is the one resetClient
    // sends if the configuration asks for it.
    if (EventTimer* timer = getEventTimer()) {
        heartbeatEvent_ = createEvent(EN_HEART_BEAT, "", "");
        timer->addTimerRepeat(heartbeatEvent_, static_cast<uint64_t>(config_.heartbeatInterval));
    }
    eventLine(kLogAny, CLIENT_SITE("init"),
              "event client init succ!" + servantObj_ + "|single mode=" +
                  (singleEndpoint_ ? "1" : "0"));
    return true;
}

// "App.Obj@tcp -h h1 -p 80:tcp -h h2 -p 80" gives objectName_ "App.Obj" and two endpoint texts, so
// singleEndpoint_ is false and onClose may rotate between them.
bool RemoteEventClient::initEps(const std::string& servantObj) {
    const std::vector<std::string> parts = RZ_Util::split(servantObj, "@");
    if (parts.size() != 2) {
        eventLine(kLogError, CLIENT_SITE("initEps"), "unvalid servant!servantObj=" + servantObj);
        return false;
    }
    objectName_ = parts[0];
    const std::vector<std::string> texts = RZ_Util::split(parts[1], ":");
    if (texts.empty()) {
        eventLine(kLogError, CLIENT_SITE("initEps"), "empty eps!servantObj=" + servantObj);
        return false;
    }
    singleEndpoint_ = texts.size() == 1;
    // Parse everything before any proxy exists: a refused text leaves nothing behind.
    std::vector<RZ_Endpoint> endpoints;
    for (const std::string& text : texts) endpoints.emplace_back(text);
    for (size_t i = 0; i < texts.size(); ++i) {
        // With suffix 7 the first proxy of that example is named "App.Obj#7@tcp -h h1 -p 80". The
        // name carries one endpoint only, so the choice between endpoints stays with this client.
        const std::string name =
            objectName_ + "#" + std::to_string(proxySuffix_) + "@" + texts[i];
        ServantProxyPtr proxy(Communicator::getInstance()->stringToProxy(name, ""));
        setUpProxy(*proxy);
        // proxies_ and endpoints_ are filled in the same order, because currentIndex_ is used for
        // both.
        proxies_.push_back(proxy);
    }
    endpoints_ = std::move(endpoints);
    return true;
}

void RemoteEventClient::setUpProxy(ServantProxy& proxy) {
    ProxyProtocol protocol;
    // Each body is already one event frame.
    protocol.requestFunc = [](BasePacket& request, Transceiver*) { return request.buffer; };
    protocol.responseFunc = &RemoteAsyncEventBuilder::eventRpcResponse;
    // The numbers are the kinds passed to setConnectProxy. A type not in this table, including an
    // empty one, means a connection without a proxy.
    static const std::map<std::string, int> kProxyKinds = {
        {"socks4", 0}, {"socks5", 1}, {"http", 2}};
    auto kind = kProxyKinds.find(config_.proxyType);
    if (kind != kProxyKinds.end()) {
        const RZ_Endpoint proxyEndpoint(config_.proxyAddr);
        // Kind 0, socks4, gets an empty user and password even when the configuration holds them.
        const bool withLogin = kind->second != 0;
        proxy.setConnectProxy(kind->second, proxyEndpoint.getHost(), proxyEndpoint.getPort(),
                              withLogin ? config_.proxyUser : std::string(),
                              withLogin ? config_.proxyPassword : std::string());
    }
    if (config_.orderedCallbacks) proxy.setOrderedCallbacks();
    proxy.setProxyProtocol(protocol, 0);
    proxy.setAsyncTimeout(config_.asyncTimeout);
    // Connects, closes and the servant's frames reach the client only through this callback.
    proxy.setPushCallback(pushCallback_);
}

// ---- sending ----

ServantProxyPtr RemoteEventClient::currentProxy() const {
    // The empty check also protects the modulo below from a zero divisor; callers then get an
    // empty handle.
    if (proxies_.empty()) return ServantProxyPtr();
    return proxies_[currentIndex_.load() % proxies_.size()];
}

std::string RemoteEventClient::currentProxyText() const {
    if (endpoints_.empty()) return std::string();
    return objectName_ + "@" + endpoints_[currentIndex_.load() % endpoints_.size()].toString();
}

int32_t RemoteEventClient::nextRequestId() {
    int32_t id = requestId_.fetch_add(1) + 1;
    // Skips 0 as a request id: from a stored -1 the first step yields 0 and the second yields 1.
    if (id == 0) id = requestId_.fetch_add(1) + 1;
    return id;
}

void RemoteEventClient::stampOutgoing(Event& event) const {
    event.setSendTime(RZ_Util::nowMs());
    // A configured servant replaces whatever the event carried; without one the event's own value
    // stays.
    if (!servantParam_.empty()) event.setServant(servantParam_);
}

// Failures are logged and not reported, so a caller cannot tell whether the event went out. For
// subscriptions and attachments the records make up for this, since the next connection repeats
// them.
void RemoteEventClient::sendRemoteEvent(const EventPtr& event) {
    try {
        // Taken once, so a rotation during the call does not change the proxy this event goes to.
        ServantProxyPtr proxy = currentProxy();
        stampOutgoing(*event);  // the null-handle exception for an empty event
        const std::string frame = RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
        const int32_t id = nextRequestId();
        if (eventLogAdmits(kLogDebug)) {
            writeEventLine(kLogDebug, CLIENT_SITE("sendRemoteEvent"),
                           "send remote event!requestId=" + std::to_string(id) +
                               "|ev:" + event->toString() + "|size:" + std::to_string(frame.size()));
        }
        // Counted before it is queued: the connection it opens resets the count, and that
        // reset must not be overtaken by this send's own increment.
        sent_.fetch_add(1);
        try {
            // No callback is passed for this call; the servant's answers to subscribe and attach
            // events are handled in onSucc.
            proxy->rpcCallAsync(id, "", frame.data(), frame.size(), ServantProxyCallbackPtr(), false);
        } catch (...) {
            // The event was not queued, so it must not show up in the heartbeat's count.
            sent_.fetch_sub(1);
            throw;
        }
    } catch (...) {
        eventLine(kLogError, CLIENT_SITE("sendRemoteEvent"), exceptionLine(std::current_exception()));
    }
}

// Subscribes to the response event if nobody holds it yet, makes a blocking call and then gives
// the subscription back. Returns 0 with `response` set, kNotRequestOrResponse for an unsuitable
// event before anything is sent, or kExchangeFailed with the error logged.
int32_t RemoteEventClient::sendAndResponse(const EventPtr& request, int32_t responseId,
                                           EventPtr& response, int32_t timeoutMs) {
    if (!request->isReqOrRsp()) return kNotRequestOrResponse;
    int32_t result = kExchangeFailed;
    const Record record{responseId, request->getTag(), request->getResName()};
    // Sent ahead of the request, so the servant hears of the subscription before it has something
    // to answer.
    if (addRecord(record, true)) {
        sendRemoteEvent(subscribeEvent(responseId, request->getTag(), request->getResName(), true));
    }
    try {
        stampOutgoing(*request);
        ServantProxyPtr proxy = currentProxy();
        const int32_t id = nextRequestId();
        // The cast keeps a minus sign out of the text: id -1 gives "S_4294967295".
        request->setSeqId("S_" + std::to_string(static_cast<uint32_t>(id)));
        const std::string frame = RemoteAsyncEventBuilder::makeRemoteEventBuffer(request);
        sent_.fetch_add(1);
        BasePacket reply;
        proxy->timeout(timeoutMs)->rpcCall(id, "", frame.data(), frame.size(), reply);
        response = RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(reply.buffer.data(),
                                                                      reply.buffer.size());
        result = 0;
    } catch (...) {
        const std::string text = exceptionLine(std::current_exception());
        writeErrorCategoryLine(CLIENT_SITE("sendAndResponse"), text);
        eventLine(kLogError, CLIENT_SITE("sendAndResponse"), text);
    }
    // Reached after success and failure alike, because the catch above does not leave the method.
    // It must run even if addRecord returned false, since that call raised the count too.
    if (dropRecord(record, true)) {
        sendRemoteEvent(subscribeEvent(responseId, request->getTag(), request->getResName(), false));
    }
    return result;
}

std::string RemoteEventClient::getCurrentEndpoint() {
    RZ_ThreadRecMutex::Lock lock(stateLock_);
    return currentEndpointText_;
}

void RemoteEventClient::attach(const std::string& userId) {
    EventPtr event = createEvent(EN_ATTACH, "", "");
    EVAttach& payload = event->getObject<EVAttach>();
    payload.attachUserId = userId;
    payload.attach = true;
    sendRemoteEvent(event);
    // Recorded even if the send failed, so the next connection attaches the user again. A repeated
    // user is kept once.
    RZ_RWLock::WLock lock(attachmentLock_);
    attachments_.insert(userId);
}

// ---- subscriptions ----

bool RemoteEventClient::staysLocal(int32_t eventId) {
    // Subscriptions to these two ids are neither recorded nor sent to the servant by onSubscribe
    // and onUnsubscribe.
    return eventId == EN_RECONNECT || eventId == EN_HEART_BEAT;
}

// Builds both directions: with `subscribe` false the same event withdraws the subscription.
EventPtr RemoteEventClient::subscribeEvent(int32_t eventId, const std::string& tag,
                                           const std::string& resName, bool subscribe) const {
    EventPtr event = createEvent(EN_SUBSCRIBE, "", "");
    EVSubscribe& payload = event->getObject<EVSubscribe>();
    payload.subscribeName = eventId;
    payload.subscribeTag = tag;
    payload.subscribe = subscribe;
    if (!servantParam_.empty()) event->setServant(servantParam_);
    if (!resName.empty()) event->setResName(resName);
    return event;
}

bool RemoteEventClient::addRecord(const Record& record, bool temporary) {
    RZ_RWLock::WLock lock(subscriptionLock_);
    // Read before the record is added, or it would be true each time. Two exchanges on the same
    // new record give true with count 1, then false with count 2, so only the first one
    // subscribes.
    const bool known = records_.count(record) != 0 || tempRecords_.count(record) != 0;
    if (temporary) {
        ++tempRecords_[record];
    } else {
        records_.insert(record);
    }
    // A caller's subscription is always sent (the servant's answer confirms it); a temporary
    // one only when nobody holds the record yet.
    return !temporary || !known;
}

bool RemoteEventClient::dropRecord(const Record& record, bool temporary) {
    RZ_RWLock::WLock lock(subscriptionLock_);
    if (temporary) {
        auto found = tempRecords_.find(record);
        if (found == tempRecords_.end()) return false;
        // Other exchanges still wait on this record. From a count of 2 the first drop returns
        // false; the second erases the entry and returns true, unless a caller's own subscription
        // still needs it.
        if (--found->second > 0) return false;
        tempRecords_.erase(found);
        return records_.count(record) == 0;
    }
    records_.erase(record);
    // The servant keeps the subscription while an exchange still waits on it.
    return tempRecords_.count(record) == 0;
}

void RemoteEventClient::onSubscribe(const IEventListenerPtr& /*listener*/, int32_t eventId,
                                    const std::string& tag, int32_t /*clientId*/,
                                    const std::string& resName) {
    if (staysLocal(eventId)) return;
    // Recorded before sending, so a subscription made while disconnected is repeated by
    // onConnected.
    addRecord(Record{eventId, tag, resName}, false);
    EventPtr event = subscribeEvent(eventId, tag, resName, true);
    if (eventLogAdmits(kLogDebug)) {
        writeEventLine(kLogDebug, CLIENT_SITE("onSubscribe"),
                       "client subscribe event,subscribeName:" +
                           EventFactory::getInstance()->getName(eventId) + "|sub tag:" + tag +
                           "|sub res:" + resName + "|hasConnected:" + (isConnected() ? "1" : "0"));
    }
    sendRemoteEvent(event);
}

void RemoteEventClient::onUnsubscribe(const IEventListenerPtr& /*listener*/, int32_t eventId,
                                      const std::string& tag, int32_t /*clientId*/,
                                      const std::string& resName) {
    if (staysLocal(eventId)) return;
    // False means an exchange still uses the subscription. Nothing is sent now; the last
    // sendAndResponse on this record withdraws it.
    if (!dropRecord(Record{eventId, tag, resName}, false)) return;
    EventPtr event = subscribeEvent(eventId, tag, resName, false);
    if (eventLogAdmits(kLogDebug)) {
        writeEventLine(kLogDebug, CLIENT_SITE("onUnsubscribe"),
                       "client unsubscribe event,subscribeName:" +
                           EventFactory::getInstance()->getName(eventId) + "|sub tag:" + tag +
                           "|hasConnected:" + (isConnected() ? "1" : "0"));
    }
    sendRemoteEvent(event);
}

void RemoteEventClient::onSubscribeBat(const IEventListenerPtr& /*listener*/,
                                       const EVSubscribeBatReq& request,
                                       const std::string& resName) {
    for (const EVSubscribe& entry : request.subs) {
        addRecord(Record{entry.subscribeName, entry.subscribeTag, resName}, false);
    }
    // The whole batch goes out as one event, after all its entries are recorded, so a connection
    // made in between already repeats them.
    sendBatch(request, resName);
}

void RemoteEventClient::onUnsubscribeBat(const IEventListenerPtr& /*listener*/,
                                         const EVSubscribeBatReq& request,
                                         const std::string& resName) {
    for (const EVSubscribe& entry : request.subs) {
        dropRecord(Record{entry.subscribeName, entry.subscribeTag, resName}, false);
    }
    sendBatch(request, resName);
}

void RemoteEventClient::sendBatch(const EVSubscribeBatReq& request, const std::string& resName) {
    EventPtr event = createEvent(EN_SUBSCRIBE_BAT_REQ, "", "");
    // The request is passed on unchanged for subscribing and unsubscribing alike, under the same
    // event id.
    event->setObject(request);
    if (!servantParam_.empty()) event->setServant(servantParam_);
    if (!resName.empty()) event->setResName(resName);
    sendRemoteEvent(event);
}

void RemoteEventClient::onClear() {
    {
        // This lock is released before the attachment lock is taken, so the two are not held
        // together. Clearing changes only the local records; nothing is sent.
        RZ_RWLock::WLock lock(subscriptionLock_);
        records_.clear();
        tempRecords_.clear();
    }
    RZ_RWLock::WLock lock(attachmentLock_);
    attachments_.clear();
}

std::vector<std::tuple<int32_t, std::string, std::string>> RemoteEventClient::subscriptionRecords() {
    RZ_RWLock::RLock lock(subscriptionLock_);
    // Joins both kinds of record, so an exchange in progress also gets its subscription back after
    // a reconnect. A record held both ways appears once. The result is a copy, which lets the
    // caller send without holding the lock.
    std::set<Record> all = records_;
    for (const auto& [record, count] : tempRecords_) all.insert(record);
    return {all.begin(), all.end()};
}

std::set<std::string> RemoteEventClient::attachedUsers() {
    RZ_RWLock::RLock lock(attachmentLock_);
    return attachments_;
}

// ---- receiving ----

void RemoteEventClient::onSucc(const std::vector<char>& bytes, int32_t /*requestId*/) {
    EventPtr event = RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(bytes.data(), bytes.size());
    const int32_t id = event->getEName();  // the null-handle exception when not rebuilt
    if (eventLogAdmits(kLogDebug)) {
        writeEventLine(kLogDebug, CLIENT_SITE("onSucc"), "recv event:" + event->toString());
    }
    // Handled before the event is passed on, so a refusal is already counted and reported when
    // local listeners see the answer.
    if (id == EN_SUBSCRIBE_RSP || id == EN_SUBSCRIBE_BAT_RSP) takeSubscriptionAnswer(*event);
    // Attach answers are only logged here; attachments_ does not depend on them.
    if (eventLogAdmits(kLogInfo)) {
        const EventLogSite site = CLIENT_SITE("onSucc");
        auto attached = [&](const EVAttach& entry) {
            writeEventLine(kLogInfo, site,
                           (entry.attach ? "attch succ !" : "unattch succ !") + entry.writeToJsonString());
        };
        switch (id) {
            case EN_ATTACH_RSP:
                attached(event->getObject<EVAttach>());
                break;
            case EN_ATTACH_BAT_RSP:
                for (const EVAttach& entry : event->getObject<EVAttachBatRsp>().attaches) attached(entry);
                break;
            default:
                break;
        }
    }
    sendEvent(event, false, true, getCurrentEndpoint());
    // Counted last, so an event that cannot be rebuilt, or whose handling throws, is not included.
    received_.fetch_add(1);
}

void RemoteEventClient::onSubscriptionRefused(SubscriptionRefused callback) {
    // The lock is needed because takeSubscriptionAnswer may be copying the callback at the same
    // time.
    RZ_ThreadMutex::Lock lock(refusedLock_);
    refused_ = std::move(callback);
}

// Brings single and batch answers into one list. The result code belongs to the answer as a whole,
// so a refused batch reports all its entries under the same code.
void RemoteEventClient::takeSubscriptionAnswer(Event& answer) {
    const EventLogSite site = CLIENT_SITE("onSucc");
    std::vector<EVSubscribe> entries;
    if (answer.getEName() == EN_SUBSCRIBE_RSP) {
        entries.push_back(answer.getObject<EVSubscribe>());
    } else {
        entries = answer.getObject<EVSubscribeBatRsp>().subs;
    }
    const int32_t code = answer.getObject<EVRsp>().ret;
    if (code == 0) {
        if (!eventLogAdmits(kLogInfo)) return;
        for (const EVSubscribe& entry : entries) {
            writeEventLine(kLogInfo, site, (entry.subscribe ? "subsucc !" : "unsubsucc !") + entry.writeToJsonString());
        }
        return;
    }
    // The records stay as they are after a refusal, so the next connection asks for these
    // subscriptions again.
    refusedSubscriptions_.fetch_add(1);
    std::string named;
    for (const EVSubscribe& entry : entries) named += "|" + entry.writeToJsonString();
    const std::string message = "subscription refused! ret:" + std::to_string(code) + "|servant:" + servantObj_ +
                                "|entries:" + std::to_string(entries.size()) + named;
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, message);
    // Written even when the log level suppresses the ordinary error line above.
    writeErrorCategoryLine(site, message);
    SubscriptionRefused callback;
    {
        RZ_ThreadMutex::Lock lock(refusedLock_);
        // Copied under the lock and called outside it, so the callback may itself call
        // onSubscriptionRefused without blocking on refusedLock_.
        callback = refused_;
    }
    if (callback) callback(code, entries);
}

// ---- connection ----

bool RemoteEventClient::endpointMatches(const std::string& endpoint) const {
    // With a connect proxy the notice may name the proxy's address instead of the servant's.
    // Otherwise the text must equal the current endpoint's, which filters out late notices from an
    // endpoint the client has already left.
    if (!config_.proxyAddr.empty() && endpoint == config_.proxyAddr) return true;
    if (endpoints_.empty()) return false;
    return endpoint == endpoints_[currentIndex_.load() % endpoints_.size()].toString();
}

void RemoteEventClient::onConnected(const std::string& endpoint) {
    if (!endpointMatches(endpoint)) {
        eventLine(kLogWarn, CLIENT_SITE("onConnected"),
                  "on_connected, ep not match:" + endpoint + "|" + getCurrentEndpoint() + "|" +
                      config_.proxyAddr);
        return;
    }
    RZ_Endpoint current;
    {
        // Held until the resends are done, so a close cannot change the state halfway through.
        RZ_ThreadRecMutex::Lock lock(stateLock_);
        current = endpoints_[currentIndex_.load() % endpoints_.size()];
        currentEndpointText_ = current.toString();
        connected_.store(true);
        // An accepted connection ends the run of closes, so onClose starts counting and timing
        // afresh.
        closeCount_ = 0;
        firstCloseMs_ = 0;
        // Reset before the resends so that they are counted: three subscriptions sent one by one
        // leave sent_ at 3.
        sent_.store(0);
        received_.store(0);
        resendSubscriptions();
        resendAttachments();
    }
    // Called after the lock is released, with a copy of the endpoint, so a slow callback does not
    // hold up other users of the state.
    if (stateCallback_) stateCallback_(true, current);
}

void RemoteEventClient::resendSubscriptions() {
    const std::vector<Record> records = subscriptionRecords();
    eventLine(kLogInfo, CLIENT_SITE("onConnected"),
              "on_connected !_subscribe size = " + std::to_string(records.size()) +
                  "|ep=" + currentEndpointText_ + "|ep_pxy=" + config_.proxyAddr);
    if (config_.batchMode) {
        // An empty batch would ask the servant for nothing.
        if (records.empty()) return;
        EventPtr event = createEvent(EN_SUBSCRIBE_BAT_REQ, "", "");
        EVSubscribeBatReq& batch = event->getObject<EVSubscribeBatReq>();
        for (const auto& [id, tag, resName] : records) {
            EVSubscribe entry;
            entry.subscribeName = id;
            entry.subscribeTag = tag;
            batch.subs.push_back(entry);
        }
        // One resource name per batch: the last record's.
        if (!std::get<2>(records.back()).empty()) event->setResName(std::get<2>(records.back()));
        if (!servantParam_.empty()) event->setServant(servantParam_);
        eventLine(kLogInfo, CLIENT_SITE("onConnected"),
                  "connect subscribe bat event! subBat=" + batch.writeToJsonString());
        sendRemoteEvent(event);
        return;
    }
    for (const auto& [id, tag, resName] : records) {
        eventLine(kLogInfo, CLIENT_SITE("onConnected"),
                  "connect subscribe event! eventName=" + EventFactory::getInstance()->getName(id) +
                      "|tag=" + tag);
        sendRemoteEvent(subscribeEvent(id, tag, resName, true));
    }
}

void RemoteEventClient::resendAttachments() {
    // Works on a copy, so attachmentLock_ is not held while the events are sent.
    const std::set<std::string> users = attachedUsers();
    if (users.empty()) return;
    auto entryFor = [](const std::string& user) {
        EVAttach entry;
        entry.attachUserId = user;
        return entry;
    };
    if (config_.batchMode) {
        EventPtr event = createEvent(EN_ATTACH_BAT_REQ, "", "");
        EVAttachBatReq& batch = event->getObject<EVAttachBatReq>();
        for (const std::string& user : users) batch.attaches.push_back(entryFor(user));
        sendRemoteEvent(event);
        return;
    }
    for (const std::string& user : users) {
        EventPtr event = createEvent(EN_ATTACH, "", "");
        event->setObject(entryFor(user));
        sendRemoteEvent(event);
    }
}

void RemoteEventClient::onClose(const std::string& endpoint) {
    if (!endpointMatches(endpoint)) {
        eventLine(kLogWarn, CLIENT_SITE("onClose"),
                  "on_close, ep not match:" + endpoint + "|" + getCurrentEndpoint() + "|" +
                      config_.proxyAddr);
        return;
    }
    RZ_ThreadRecMutex::Lock lock(stateLock_);
    connected_.store(false);
    const int64_t now = clock_();
    // Zero stands for no close since the last accepted connection, so later closes keep the time
    // of the first.
    if (firstCloseMs_ == 0) firstCloseMs_ = now;
    eventLine(kLogWarn, CLIENT_SITE("onClose"),
              "on_close, ep:" + endpoint + "|ep_pxy:" + config_.proxyAddr);
    // Called before any rotation, so it names the endpoint that closed. stateLock_ is held here;
    // being recursive, it lets the callback call getCurrentEndpoint on the same thread.
    if (stateCallback_) stateCallback_(false, endpoints_[currentIndex_.load() % endpoints_.size()]);
    // There is nothing to rotate to; the proxy's reconnect setting is left as it was.
    if (singleEndpoint_) return;
    ++closeCount_;
    // Both conditions must hold. With rotateAfterMs 10000 and a first close at 1000, a fourth
    // close at 9000 changes nothing, as 8000 is too short, but a fifth at 12000 rotates. The count
    // then restarts while the first close time stays, so without a connection four more closes
    // rotate again.
    if (closeCount_ >= 4 && now - firstCloseMs_ > config_.rotateAfterMs) {
        resetClient(false);
        closeCount_ = 0;
    }
}

uint32_t RemoteEventClient::getNextIndex() {
    if (endpoints_.size() <= 1) return 0;
    const uint32_t count = static_cast<uint32_t>(endpoints_.size());
    uint32_t index = currentIndex_.load();
    // A failed exchange reloads `index`, so the step is worked out again from the value another
    // thread stored. With three endpoints, index 2 moves to 0.
    while (!currentIndex_.compare_exchange_weak(index, (index + 1) % count)) {
    }
    return (index + 1) % count;
}

void RemoteEventClient::resetClient(bool initial) {
    if (!initial) {
        if (ServantProxyPtr proxy = currentProxy()) {
            eventLine(kLogInfo, CLIENT_SITE("resetClient"),
                      "get next index before client!close current current servant:" +
                          currentProxyText());
            // Must come before the index moves, because currentProxy then returns the new proxy
            // and the old one would go on reconnecting.
            proxy->setReconnect(0);
        }
        // Called for its effect on currentIndex_; the calls to currentProxy and currentProxyText
        // below read the new value.
        getNextIndex();
        eventLine(kLogInfo, CLIENT_SITE("resetClient"),
                  "get next index after client! current servant:" + currentProxyText());
    }
    eventLine(kLogAny, CLIENT_SITE("resetClient"), "reset client! current servant:" + currentProxyText());
    ServantProxyPtr proxy = currentProxy();
    proxy->setReconnect(config_.reconnectSeconds);  // the null-handle exception without one
    // Gives the newly chosen proxy something to send at once, without waiting for a caller or the
    // timer.
    if (config_.heartbeatOnReset) sendRemoteEvent(createEvent(EN_HEART_BEAT, "", ""));
}

void RemoteEventClient::setClock(Clock clock) {
    RZ_ThreadRecMutex::Lock lock(stateLock_);
    // An empty clock restores the default, since calling an empty function would throw. The lock
    // matches onClose, which reads clock_ while holding it.
    clock_ = clock ? std::move(clock) : Clock(&RZ_Util::nowMs);
}

}  // namespace kiv
