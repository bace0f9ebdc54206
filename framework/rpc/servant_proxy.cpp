/*
 * Turns a client call into a ReqMessage and carries it from the calling thread to a network
 * thread, then waits for the reply or leaves it to a callback. The call forms build the message,
 * selectProxy picks this proxy or a sibling that stands for a further connection, and invoke
 * pushes the message onto the calling thread's ring for the chosen network thread. Hash, timeout
 * and trace settings travel in per-thread data, so they must be set on the thread that makes the
 * call. A synchronous caller waits on the message's ReqMonitor, and a timeout or error code then
 * reaches it as an exception.
 */
#include "framework/rpc/servant_proxy.h"

#include <deque>
#include <optional>
#include <sstream>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/futex_word.h"
#include "framework/rpc/object_proxy.h"

namespace kiv {

// Announces the sleep by moving the state to kSleeping before the futex wait, because finish()
// issues a wake only when it finds that value. If finish() gets in first, the exchange fails,
// `seen` becomes kFinished and the loop ends without sleeping.
void ReqMonitor::wait() {
    int seen = state.load(std::memory_order_acquire);
    while (seen != kFinished) {
        if (seen != kSleeping &&
            !state.compare_exchange_weak(seen, kSleeping, std::memory_order_acquire)) {
            continue;  // `seen` holds the new value
        }
        // The futex sleeps only while the state still equals kSleeping, so a finish() between the
        // exchange and this call is not lost. A spurious wake-up reloads kSleeping and waits
        // again.
        futexWait(state, kSleeping);
        seen = state.load(std::memory_order_acquire);
    }
}

void ReqMonitor::finish() {
    // The release half publishes what the finishing thread wrote to the response, and the acquire
    // loads in wait() pick it up. The old value tells how the caller is waiting: asleep on the
    // futex, or polling the network.
    int previous = state.exchange(kFinished, std::memory_order_acq_rel);
    if (previous == kSleeping) futexWakeOne(state);
    // The poller sees the state itself when it is the one finishing.
    if (previous == kPolling && !CommunicatorEpoll::pollsOnThisThread(this)) {
        poller->wakePoller();
    }
}

void ReqMessage::fail(const std::string& text) {
    status = REQ_EXC;
    // A description that is already there is kept, so the first and more specific cause reaches
    // the caller's exception text.
    if (response->resultDesc.empty()) response->resultDesc = text;
}

CallbackThreadData* CallbackThreadData::getData() {
    static thread_local CallbackThreadData data;
    return &data;
}

// An empty context counts as none: after setting one, currentResponseContext() throws instead of
// returning an empty map.
void CallbackThreadData::setResponseContext(const std::map<std::string, std::string>& context) {
    set_ = !context.empty();
    context_ = context;
}

void CallbackThreadData::delResponseContext() {
    set_ = false;
    context_.clear();
}

const std::map<std::string, std::string>& CallbackThreadData::currentResponseContext() const {
    if (!set_) throw RZ_Exception("cann't get response context");
    return context_;
}

// ---- per-thread data ---------------------------------------------------------------------

// FIFO pool of calling-thread sequence numbers.
class ThreadSeqPool {
  public:
    ThreadSeqPool() {
        // Numbers start at 0 and a returned one joins the back of the queue. A number just given
        // up is therefore reused only after those already waiting.
        for (size_t i = 0; i < ServantProxyThreadData::kMaxThreads; ++i) free_.push_back(i);
    }
    bool take(size_t& seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return false;
        seq = free_.front();
        free_.pop_front();
        return true;
    }
    void give(size_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(seq);
    }
    size_t inUse() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ServantProxyThreadData::kMaxThreads - free_.size();
    }

  private:
    std::mutex mutex_;
    std::deque<size_t> free_;
};

static ThreadSeqPool& threadSeqPool() {
    static ThreadSeqPool* pool = new ThreadSeqPool();  // outlives every thread's data
    return *pool;
}

static thread_local std::unique_ptr<ServantProxyThreadData> tlsData;
static thread_local ServantProxyThreadData* tlsBorrowed = nullptr;

// Makes `data` the current thread's data until the destructor puts the previous pointer back.
// Borrows may nest, but must end on the same thread in reverse order, or a stale pointer is
// restored.
ServantProxyThreadData::Borrow::Borrow(ServantProxyThreadData* data) : previous_(tlsBorrowed) {
    tlsBorrowed = data;
}

ServantProxyThreadData::Borrow::~Borrow() { tlsBorrowed = previous_; }

// Borrowed data wins over the thread's own, which is created on first use and takes a sequence
// number from the pool. When kMaxThreads numbers are out, the call throws and the thread stays
// without data.
ServantProxyThreadData* ServantProxyThreadData::getData() {
    if (tlsBorrowed != nullptr) return tlsBorrowed;
    if (!tlsData) {
        size_t seq = 0;
        if (!threadSeqPool().take(seq)) {
            KIV_FLOG(kLogError) << "[ServantProxyThreadData::getData] too many calling threads]"
                                << std::endl;
            throw KivClientQueueException("too many calling threads");
        }
        tlsData.reset(new ServantProxyThreadData(seq));
    }
    return tlsData.get();
}

// Looks without creating, so it can return null and takes no sequence number.
ServantProxyThreadData* ServantProxyThreadData::peekData() {
    return tlsBorrowed != nullptr ? tlsBorrowed : tlsData.get();
}

// Ends the thread's own data early and returns its sequence number; a later getData() starts again
// with fresh settings and new rings. Borrowed data is not touched.
void ServantProxyThreadData::releaseData() { tlsData.reset(); }

size_t ServantProxyThreadData::sequencesInUse() { return threadSeqPool().inUse(); }

ServantProxyThreadData::~ServantProxyThreadData() {
    Communicator* communicator = Communicator::getInstance();
    // A ring never handed over belongs to this thread alone, also after terminate (a network
    // thread that made calls, such as locator queries, ends after it).
    for (size_t i = 0; i < ringCount; ++i) {
        if (rings[i] != nullptr && !rings[i]->registered.load()) {
            delete rings[i];
            rings[i] = nullptr;
        }
    }
    // enterCall() fails once the communicator terminates, and the network threads may be used only
    // between it and leaveCall(). Rings deleted above are null here and are skipped.
    if (ringCount > 0 && communicator->enterCall()) {
        for (size_t i = 0; i < ringCount; ++i) {
            RequestRing* ring = rings[i];
            if (ring == nullptr) continue;
            // The flag is the last touch: the network thread frees the ring once it is set and
            // the ring is drained, so no end marker has to fit.
            ring->ownerGone.store(true, std::memory_order_release);
            communicator->netThread(i)->signalSeq(seq);
        }
        communicator->leaveCall();
    }
    // After terminate the stopped network threads own the rings.
    threadSeqPool().give(seq);
}

// Splits the key at the bars. "a|b" becomes "a", "", "b", three parts are taken as they are, and
// another count clears the key and the kind.
void ServantProxyThreadData::parseTraceKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        auto bar = key.find('|', start);
        parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (parts.size() == 2) {
        traceParts[0] = parts[0];
        traceParts[1].clear();
        traceParts[2] = parts[1];
    } else if (parts.size() == 3) {
        for (int i = 0; i < 3; ++i) traceParts[i] = parts[static_cast<size_t>(i)];
    } else {
        for (auto& part : traceParts) part.clear();
        traceKind = 0;
        return;
    }
    traceKind = 0;
    auto dash = traceParts[0].find('-');
    // The kind is the hexadecimal number before the first dash of part 0: "f-12" gives 15, while
    // "1f-12" gives 31, which is out of range and leaves 0. So does a missing or leading dash.
    if (dash != std::string::npos && dash > 0) {
        const std::string digits = traceParts[0].substr(0, dash);
        // At most eight hex digits fit in 32 bits, so std::stoul cannot throw here for bad or
        // overflowing text.
        if (digits.size() <= 8 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            unsigned long kind = std::stoul(digits, nullptr, 16);
            if (kind < 16) traceKind = static_cast<int>(kind);
        }
    }
}

// ---- servant proxy -------------------------------------------------------------------------

ServantProxy::ServantProxy(Communicator* communicator, std::vector<ObjectProxy*> objectProxies)
    : communicator_(communicator), objectProxies_(std::move(objectProxies)) {
    for (ObjectProxy* op : objectProxies_) op->setServantProxy(this);
}

ServantProxy::~ServantProxy() = default;

const std::string& ServantProxy::getObjectName() const { return objectProxies_[0]->name(); }

void ServantProxy::setSyncTimeout(int32_t ms) { syncTimeout_ = ms < minTimeout_ ? minTimeout_ : ms; }
void ServantProxy::setAsyncTimeout(int32_t ms) {
    asyncTimeout_ = ms < minTimeout_ ? minTimeout_ : ms;
}
void ServantProxy::setConnectTimeout(int32_t ms) {
    // Clamped to 100 to 5000 ms: 50 becomes 100 and 9000 becomes 5000.
    int32_t clamped = ms < 100 ? 100 : (ms > 5000 ? 5000 : ms);
    connectTimeout_ = clamped;
    for (ObjectProxy* op : objectProxies_) op->setConnTimeout(clamped);
}

void ServantProxy::setProtocol(int type, int connections) {
    // HTTP answers are matched to the one request outstanding on their connection, so those
    // forms always run serially, ten connections when none is asked for.
    const bool http = type == 1 || type == 2;
    setProxyProtocol(ProxyProtocol::forType(type), http && connections < 1 ? 10 : connections);
}

// The first call wins; later ones change neither the protocol nor the connection count. Siblings
// copy the protocol when selectProxy builds them, so it has to be set before the first call.
void ServantProxy::setProxyProtocol(const ProxyProtocol& protocol, int connections) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (protocolSet_) return;
    protocolSet_ = true;
    protocol_ = protocol;
    connections_ = connections;
    for (ObjectProxy* op : objectProxies_) op->setProxyProtocol(protocol);
}

int32_t ServantProxy::getConnectionCount() const {
    // A sibling is created with a count of 0, so the answer comes from its root.
    const ServantProxy* base = root_ != nullptr ? root_ : this;
    return base->connections_.load();
}

void ServantProxy::setReconnect(int32_t seconds) {
    for (ObjectProxy* op : objectProxies_) op->setReconnect(seconds);
}

void ServantProxy::setPushCallback(const ServantProxyCallbackPtr& callback) {
    for (ObjectProxy* op : objectProxies_) op->setPushCallback(callback);
}

ServantProxyCallbackPtr ServantProxy::getPushCallback() const {
    return objectProxies_[0]->pushCallback();
}

void ServantProxy::setConnectProxy(int kind, const std::string& host, int port,
                                   const std::string& user, const std::string& password) {
    RZ_Endpoint endpoint(host, port, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kinds 0, 1 and 2 replace the current connect proxy, and another value keeps it. Only kinds 1
    // and 2 carry the user and password.
    switch (kind) {
        case 0: connectProxy_ = std::make_unique<ProxySock4>(endpoint); break;
        case 1: connectProxy_ = std::make_unique<ProxySock5>(endpoint, user, password); break;
        case 2: connectProxy_ = std::make_unique<ProxyHttp>(endpoint, user, password); break;
        default: break;
    }
}

// Siblings share the root's object and its lock. The root keeps ownership, and the returned
// pointer lasts until setConnectProxy replaces that object.
const ProxyBase* ServantProxy::getConnectProxy() const {
    const ServantProxy* base = root_ != nullptr ? root_ : this;
    std::lock_guard<std::mutex> lock(base->mutex_);
    return base->connectProxy_.get();
}

void ServantProxy::setSocketOption(int level, int name, const std::vector<char>& value) {
    for (ObjectProxy* op : objectProxies_) op->addSocketOption({level, name, value});
}

// Stores the choice for the calling thread, not for this proxy: the next invoke() on this thread
// uses it and clears it. hash and consistentHash exclude each other, so the later one wins.
ServantProxy* ServantProxy::hash(int64_t code) {
    auto* data = ServantProxyThreadData::getData();
    data->hash = true;
    data->conHash = false;
    data->hashCode = code;
    return this;
}

ServantProxy* ServantProxy::consistentHash(int64_t code) {
    auto* data = ServantProxyThreadData::getData();
    data->hash = false;
    data->conHash = true;
    data->hashCode = code;
    return this;
}

// Holds for the next invoke() on this thread only. 0 means no override, and a negative value is
// cleared there without effect.
ServantProxy* ServantProxy::timeout(int32_t ms) {
    ServantProxyThreadData::getData()->nextTimeout = ms;
    return this;
}

void ServantProxy::markNextCall() { ServantProxyThreadData::getData()->nextCallMark = true; }

ServantProxy::RequestId ServantProxy::nextRequestId() {
    // Wraps through the negative range and skips 0 (0 marks a server push).
    while (true) {
        int32_t id = requestId_.load();
        // After INT32_MAX comes INT32_MIN, and after -1 comes 1.
        int32_t next = id == INT32_MAX ? INT32_MIN : (id == -1 ? 1 : id + 1);
        if (id == 0) {
            // A counter that stands at 0 hands out 1 and moves straight to 2. When another thread
            // changed it meanwhile, the loop starts over with the new value.
            if (requestId_.compare_exchange_weak(id, 2)) return 1;
            continue;
        }
        if (requestId_.compare_exchange_weak(id, next)) return id;
    }
}

size_t ServantProxy::siblingCount() const { return siblingCount_.load(); }

// Spreads calls over the connections in turn. With a count of 3 the first call builds siblings
// "#1" and "#2", and the following picks run self, #1, #2, self. With a count of 1 or less there
// are no siblings and the pick is always 0.
ServantProxyPtr ServantProxy::selectProxy() {
    if (selection_.load() == 0) {
        std::lock_guard<std::mutex> lock(siblingMutex_);
        int32_t connections = getConnectionCount();
        // Checked again under the lock: threads that arrive together all see 0, and the latecomers
        // find the list filled. A sibling has a root and builds none of its own.
        if (selection_.load() == 0 && siblings_.empty() && root_ == nullptr) {
            const std::string& list = objectProxies_[0]->endpointManager().endpointList();
            for (int32_t b = 1; b < connections; ++b) {
                std::string name = getObjectName() + "#" + std::to_string(b);
                // The root's endpoint list is passed on, so a sibling reaches the same fixed
                // addresses. An empty list leaves the name bare.
                if (!list.empty()) name += "@" + list;
                ServantProxy* sibling = communicator_->stringToProxy(name, "");
                sibling->root_ = this;
                sibling->setProxyProtocol(protocol_, 0);
                sibling->setConnectTimeout(connectTimeout_);
                // The root's timeouts are copied once, here; changing them on the root later does
                // not reach siblings that already exist.
                sibling->syncTimeout_ = std::max(syncTimeout_.load(), sibling->minTimeout_);
                sibling->asyncTimeout_ = std::max(asyncTimeout_.load(), sibling->minTimeout_);
                siblings_.emplace_back(sibling);
                siblingCount_.store(siblings_.size());
            }
        }
    }
    uint64_t n = selection_.fetch_add(1);
    size_t count = siblingCount();
    size_t pick = static_cast<size_t>(n % (count + 1));
    if (pick == 0) return ServantProxyPtr(this);
    std::lock_guard<std::mutex> lock(siblingMutex_);
    return siblings_[pick - 1];
}

// A bad endpoint is disabled for the root and its siblings alike, whichever of them was called,
// but only in the object proxies with index `seq`.
void ServantProxy::disableEndpoint(const std::string& endpointKey, size_t seq) {
    ServantProxy* base = rootOrSelf();
    if (seq < base->objectProxies_.size()) base->objectProxies_[seq]->disableEndpoint(endpointKey);
    std::vector<ServantProxyPtr> siblings;
    {
        std::lock_guard<std::mutex> lock(base->siblingMutex_);
        // Copied under the lock and used after it, so siblingMutex_ is not held while calling into
        // the object proxies; the copies keep the siblings alive.
        siblings = base->siblings_;
    }
    for (auto& sibling : siblings) {
        if (seq < sibling->objectProxies_.size()) {
            sibling->objectProxies_[seq]->disableEndpoint(endpointKey);
        }
    }
}

void ServantProxy::updateEndpoints(size_t seq, const std::set<EndpointRecord>& active,
                                   const std::set<EndpointRecord>& inactive, bool skipSelf) {
    ServantProxy* base = rootOrSelf();
    // The called proxy is handled here or left out through skipSelf, and the loop below passes it
    // over so the lists are not applied to it twice.
    if (!skipSelf && seq < objectProxies_.size()) {
        objectProxies_[seq]->endpointManager().applyEndpoints(active, inactive);
    }
    std::vector<ServantProxyPtr> siblings;
    {
        std::lock_guard<std::mutex> lock(base->siblingMutex_);
        siblings = base->siblings_;
    }
    for (auto& sibling : siblings) {
        if (sibling.get() != this && seq < sibling->objectProxies_.size()) {
            sibling->objectProxies_[seq]->endpointManager().applyEndpoints(active, inactive);
        }
    }
}

void ServantProxy::checkSyncAllowed() const {
    // Peeks because a thread without data cannot be marked as a network thread, and a mere check
    // should not use up a sequence number.
    auto* data = ServantProxyThreadData::peekData();
    if (data != nullptr && data->onNetThread) {
        // The network thread would wait for a reply only it can deliver.
        throw KivClientQueueException("synchronous call on a client network thread");
    }
}

// A pinned thread keeps its network thread, for example 5 % 3 = 2; others go round, so with three
// the indexes run 0, 1, 2, 0. The counter belongs to the calling thread and needs no lock.
size_t ServantProxy::chooseNetThread(ServantProxyThreadData& data) {
    const size_t count = objectProxies_.size();
    if (count <= 1) return 0;
    if (data.netThreadSeq >= 0) return static_cast<size_t>(data.netThreadSeq) % count;
    const size_t index = data.nextNetThread;
    data.nextNetThread = (data.nextNetThread + 1) % count;
    return index;
}

// Returns a message with one reference, which the caller has to hand to invoke() or to a holder.
// Dyeing and trace settings of the thread become message-type bits plus status entries.
ReqMessage* ServantProxy::newMessage(int type, int8_t packetType, const std::string& funcName,
                                     const std::map<std::string, std::string>& context,
                                     const std::map<std::string, std::string>& status) {
    auto* data = ServantProxyThreadData::getData();
    auto* message = new ReqMessage();
    message->incRef();
    message->type = type;
    BasePacket& request = message->request;
    request.version = 1;
    request.packetType = packetType;
    request.funcName = funcName;
    request.servantName = objectProxies_[0]->name();
    request.context = context;
    request.status = status;
    if (data->dyeing) {
        request.messageType |= kMessageTypeDyed;
        request.status["SDK"] = data->dyeingKey;
    }
    if (data->trace) {
        request.messageType |= kMessageTypeTrace;
        // Only the first two trace parts go into the request; invoke() keeps all three in traceKey
        // for local use.
        request.status["STK"] = data->traceParts[0] + "|" + data->traceParts[1];
    }
    // insert() does not overwrite, so status entries given by the caller win over the thread's
    // context.
    for (const auto& entry : data->context) request.status.insert(entry);
    return message;
}

// Takes over one reference to the message, also when it throws. It checks limits, moves the
// thread's settings into the message, pushes it to a network thread, and for a synchronous call
// waits and raises the result.
void ServantProxy::invoke(ReqMessage* message, bool coroutine) {
    ReqMessagePtr hold(message);
    message->decRef();  // `hold` owns the creator's reference now
    if (communicator_->isTerminating()) throw KivClientQueueException(Communicator::kTerminatedText);
    message->proxy = this;
    // Starts as an error, so a call that ends without an answer is not taken for a success.
    message->response->ret = KIVSERVERUNKNOWNERR;

    if (message->type == ReqMessage::SYNC_CALL) checkSyncAllowed();
    if (message->type == ReqMessage::ASYNC_CALL && coroutine) {
        KIV_FLOG(kLogError) << "[ServantProxy::invoke coroutine mode invoke not open]" << std::endl;
        throw KivUseCoroException("coroutine mode invoke not open");
    }
    // Only calls with a callback are held to this limit; one-way and synchronous calls pass on to
    // the ring's own capacity.
    if (message->type == ReqMessage::ASYNC_CALL && communicator_->asyncQueueFull()) {
        throw KivClientQueueException("client queue full");
    }
    auto* data = ServantProxyThreadData::getData();

    message->hash = data->hash;
    message->conHash = data->conHash;
    message->hashCode = data->hashCode;
    data->hash = data->conHash = false;
    message->dyeing = data->dyeing;
    message->dyeingKey = data->dyeingKey;
    message->trace = data->trace;
    message->traceKey = data->traceParts[0] + "|" + data->traceParts[1] + "|" + data->traceParts[2];
    if (message->dyeing) {
        KIV_FLOG(kLogKiv) << "[ServantProxy::invoke, set dyeing, key=" << message->dyeingKey
                          << std::endl;
    }
    message->threadContext = data->context;

    int32_t timeoutMs = message->type == ReqMessage::SYNC_CALL ? syncTimeout_.load()
                                                                : asyncTimeout_.load();
    // With a default of 3000 and timeout(500), this call gets 500 and the next one 3000 again.
    if (data->nextTimeout != 0) {
        if (data->nextTimeout >= 1) timeoutMs = data->nextTimeout;
        data->nextTimeout = 0;
    }
    message->request.timeout = timeoutMs;

    size_t netThreads = objectProxies_.size();
    // One ring per network thread, created at the thread's first call and kept for its later ones.
    // Index i belongs to netThread(i) and objectProxies_[i] alike.
    if (data->ringCount == 0) {
        size_t capacity = communicator_->netThread(0)->sendQueueLimit();
        for (size_t i = 0; i < netThreads; ++i) data->rings[i] = new RequestRing(capacity);
        data->ringCount = netThreads;
    }
    const size_t index = chooseNetThread(*data);
    ObjectProxy* op = objectProxies_[index];
    message->beginTime = rpcNowMs();
    message->objectProxy = op;
    if (op->invokeBySet()) {
        message->request.messageType |= kMessageTypeSetName;
        message->request.status["SSV"] = op->setName();
        KIV_FLOG(kLogKiv) << "[ServantProxy::invoke, " << message->request.servantName
                          << ", invoke with set," << op->setName() << "]" << std::endl;
    }
    // Must exist before the push, as the network thread may finish the message as soon as it is in
    // the ring.
    if (message->type == ReqMessage::SYNC_CALL) message->monitor = std::make_shared<ReqMonitor>();

    if (!communicator_->enterCall()) throw KivClientQueueException(Communicator::kTerminatedText);
    CommunicatorEpoll* epoll = communicator_->netThread(index);
    RequestRing* ring = data->rings[index];
    message->incRef();  // the ring's reference
    bool queued = ring->push_back(message);
    // Declared outside the branch so the claim lives on until await() below.
    std::optional<CommunicatorEpoll::PollClaim> replyWait;
    if (queued && message->type == ReqMessage::SYNC_CALL) {
        replyWait.emplace(epoll, *message->monitor);
        // About to sleep anyway: route the call here when the network thread is idle.
        epoll->routeOrNotify(data->seq, ring);
    } else {
        // Also reached when the ring was full, so the network thread is told to drain it.
        epoll->notify(data->seq, ring);
    }
    // Runs on both paths before the throw or the wait, so a caller waiting for its reply is no
    // longer inside enterCall().
    communicator_->leaveCall();
    if (!queued) {
        // The ring did not take the message, so its reference is given back here.
        message->decRef();
        KIV_FLOG(kLogError) << "[ServantProxy::invoke msgQueue push_back error num:"
                            << data->nextNetThread << "]" << std::endl;
        throw KivClientQueueException("client queue full");
    }
    if (message->type != ReqMessage::SYNC_CALL) return;

    replyWait->await();
    if (!message->adapterDesc.empty()) data->endpointText = message->adapterDesc;
    // Success needs both an answer and a zero return code; what follows builds the exception text.
    if (message->status == ReqMessage::REQ_RESP && message->response->ret == 0) return;

    std::ostringstream text;
    if (message->status == ReqMessage::REQ_TIME) {
        text << "[ServantProxy::invoke timeout:" << message->request.timeout;
    } else {
        text << "[ServantProxy::invoke errno:" << message->response->ret
             << ",info:" << message->response->resultDesc;
    }
    text << ",servant:" << op->name() << ",func:" << message->request.funcName;
    if (!message->adapterDesc.empty()) text << ",adapter:" << message->adapterDesc;
    text << ",reqid:" << message->request.requestId << "]";
    if (message->status == ReqMessage::REQ_TIME) throw KivSyncCallTimeoutException(text.str());
    // A message that failed with ret still 0 is raised as an unknown error, since 0 would mean
    // success.
    int32_t ret = message->response->ret == 0 ? KIVSERVERUNKNOWNERR : message->response->ret;
    raiseForReturnCode(ret, text.str());
}

// The caller's holder keeps the message alive across invoke(), so the response can still be read
// afterwards.
std::shared_ptr<BasePacket> ServantProxy::finishSync(const ReqMessagePtr& message) {
    ServantProxyPtr chosen = selectProxy();
    message->incRef();  // invoke adopts one reference
    chosen->invoke(message.get(), false);
    return message->response;
}

std::shared_ptr<BasePacket> ServantProxy::invokeSync(int8_t packetType, const std::string& funcName,
                                                     const std::vector<char>& body,
                                                     const std::map<std::string, std::string>& context,
                                                     const std::map<std::string, std::string>& status) {
    std::vector<char> copy = body;
    return invokeSyncMove(packetType, funcName, copy, context, status);
}

// Empties the caller's body instead of copying it; invokeSync passes a copy for that reason. The
// early check refuses a network thread before the body is moved.
std::shared_ptr<BasePacket> ServantProxy::invokeSyncMove(
    int8_t packetType, const std::string& funcName, std::vector<char>& body,
    const std::map<std::string, std::string>& context,
    const std::map<std::string, std::string>& status) {
    checkSyncAllowed();
    ReqMessagePtr message(newMessage(ReqMessage::SYNC_CALL, packetType, funcName, context, status));
    message->decRef();  // the holder keeps the creator's reference
    message->request.buffer = std::move(body);
    body.clear();
    message->request.timeout = syncTimeout_;
    return finishSync(message);
}

void ServantProxy::invokeAsync(int8_t packetType, const std::string& funcName,
                               const std::vector<char>& body,
                               const ServantProxyCallbackPtr& callback,
                               const std::map<std::string, std::string>& context,
                               const std::map<std::string, std::string>& status, bool coroutine) {
    std::vector<char> copy = body;
    invokeAsyncMove(packetType, funcName, copy, callback, context, status, coroutine);
}

void ServantProxy::invokeAsyncMove(int8_t packetType, const std::string& funcName,
                                   std::vector<char>& body, const ServantProxyCallbackPtr& callback,
                                   const std::map<std::string, std::string>& context,
                                   const std::map<std::string, std::string>& status,
                                   bool coroutine) {
    // Without a callback there is nobody to take an answer: the call becomes one-way and its
    // packet type is forced to 1.
    int type = callback ? ReqMessage::ASYNC_CALL : ReqMessage::ONE_WAY;
    ReqMessage* message =
        newMessage(type, callback ? packetType : int8_t{1}, funcName, context, status);
    message->request.buffer = std::move(body);
    body.clear();
    message->request.timeout = asyncTimeout_;
    message->callback = callback;
    ServantProxyPtr chosen = selectProxy();
    // Set before invoke(), because the answer may arrive on another thread before invoke()
    // returns. The proxy is the one picked, which can be a sibling.
    if (callback) callback->setServantProxy(chosen.get());
    chosen->invoke(message, coroutine);
}

// Sends the bytes as a raw message under the caller's own request id, without the dyeing, trace
// and context entries that newMessage adds. The whole response packet is copied out; a failure
// throws and leaves `response` unchanged.
void ServantProxy::rpcCall(int32_t requestId, const std::string& funcName, const char* data,
                           size_t length, BasePacket& response) {
    checkSyncAllowed();
    ServantProxyThreadData::getData();
    auto* message = new ReqMessage();
    ReqMessagePtr hold(message);
    message->type = ReqMessage::SYNC_CALL;
    message->raw = true;
    message->request.servantName = objectProxies_[0]->name();
    message->request.funcName = funcName;
    message->request.requestId = requestId;
    message->request.buffer.assign(data, data + length);
    ServantProxyPtr chosen = selectProxy();
    message->incRef();
    chosen->invoke(message, false);
    response = *message->response;
}

void ServantProxy::rpcCallAsync(int32_t requestId, const std::string& funcName, const char* data,
                                size_t length, const ServantProxyCallbackPtr& callback,
                                bool coroutine) {
    // Creates the thread's data first, so running out of sequence numbers throws before a message
    // is allocated.
    ServantProxyThreadData::getData();
    auto* message = new ReqMessage();
    message->incRef();
    message->type = callback ? ReqMessage::ASYNC_CALL : ReqMessage::ONE_WAY;
    message->raw = true;
    message->callback = callback;
    message->request.servantName = objectProxies_[0]->name();
    message->request.funcName = funcName;
    message->request.requestId = requestId;
    message->request.buffer.assign(data, data + length);
    ServantProxyPtr chosen = selectProxy();
    if (callback) callback->setServantProxy(chosen.get());
    chosen->invoke(message, coroutine);
}

// An ordinary synchronous call with an empty body: it returns once the server answered and throws
// as other calls do.
void ServantProxy::kiv_ping() { invokeSync(0, "kiv_ping", {}); }

}  // namespace kiv
