/*
 * Routes each remote call to an endpoint's connection, or holds it until it can be sent, times out
 * or fails. EndpointManager turns the endpoint sets of a lookup into connections it owns and lets
 * its selector choose among them. ObjectProxy::invoke asks it for a choice, then sends the call,
 * queues it in waiting_ or completes it with an error. The queue drains through doInvoke when the
 * lookup gets its answer, connectReady when a connection opens, doTimeout, or failAll. Ending a
 * call goes through completeCall, which also gives up the network side's reference, so a message
 * must not be touched after it.
 */
#include "framework/rpc/object_proxy.h"

#include <algorithm>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"

namespace kiv {

// The object proxy must already have its short name when it creates this manager, because
// selector_ copies from objectProxy->name() here. Without an object proxy the given name is used
// unchanged, including any "@" part.
EndpointManager::EndpointManager(ObjectProxy* objectProxy, Communicator* communicator,
                                 const std::string& name, bool firstNetThread,
                                 const std::string& setName, QueryEpBase::Clock nowMs,
                                 EndpointSelector::Clock nowSeconds)
    : QueryEpBase(communicator, firstNetThread, std::move(nowMs)),
      objectProxy_(objectProxy),
      selector_(objectProxy != nullptr ? objectProxy->name() : name, std::move(nowSeconds)) {
    // Keeps what follows the "@": "Obj@list" gives "list". Without an "@" the list stays empty.
    auto at = name.find('@');
    if (at != std::string::npos) endpointList_ = name.substr(at + 1);
    init(name, communicator != nullptr ? communicator->getProperty("locator") : "", setName);
    // Set after init(), so endpoint sets that arrive inside it are applied here but not passed on.
    // At that moment the object proxy's endpoints_ is still null, since this constructor has not
    // returned, and onUpdateEndpoints would go through it.
    constructed_ = true;
}

// The manager owns its connections. They live until its last reference goes, which can be later
// than the end of the object proxy.
EndpointManager::~EndpointManager() {
    for (AdapterProxy* adapter : ordered_) delete adapter;
}

// Finds the connection by the record's key and creates it at first sight. An endpoint that leaves
// the sets and comes back thus gets its old connection, and pointers held elsewhere stay valid,
// because entries are not removed before the destructor.
AdapterProxy* EndpointManager::connectionFor(const EndpointRecord& record) {
    auto found = byKey_.find(record.key());
    if (found != byKey_.end()) return found->second;
    auto* adapter = new AdapterProxy(objectProxy_, record);
    byKey_.emplace(record.key(), adapter);
    ordered_.push_back(adapter);
    return adapter;
}

// A connection named in neither set drops out of the selector's lists but is neither closed nor
// deleted, so calls already on it can still finish. Applying the same sets twice is harmless:
// connectionFor finds the existing connections, and the lists are built anew.
void EndpointManager::applyEndpoints(const std::set<EndpointRecord>& active,
                                     const std::set<EndpointRecord>& inactive) {
    // Null after detach(), when a late locator answer can still arrive, or when the manager was
    // built without an object proxy.
    if (objectProxy_ == nullptr) return;
    // With weights, an endpoint of weight 0 takes no calls and gets no connection.
    auto passes = [this](const EndpointRecord& record) {
        return direct() || weightMode() != 1 || record.endpoint().getWeight() > 0;
    };
    std::vector<SelectableConnection*> activeList;
    // Keyed by endpoint, so a record present in both sets is registered once, and the registered
    // list comes out in key order whatever order the sets arrived in.
    std::map<std::string, SelectableConnection*> registered;
    for (const EndpointRecord& record : active) {
        if (!passes(record)) continue;
        AdapterProxy* adapter = connectionFor(record);
        adapter->registryActive = true;
        adapter->weight = record.endpoint().getWeight();
        activeList.push_back(adapter);
        registered[record.key()] = adapter;
    }
    for (const EndpointRecord& record : inactive) {
        if (!passes(record)) continue;
        AdapterProxy* adapter = connectionFor(record);
        // Inactive endpoints stay registered with the selector but are left out of activeList.
        adapter->registryActive = false;
        adapter->weight = record.endpoint().getWeight();
        registered[record.key()] = adapter;
    }
    std::vector<SelectableConnection*> registeredList;
    for (auto& [key, adapter] : registered) registeredList.push_back(adapter);
    selector_.setConnections(std::move(activeList), std::move(registeredList));
}

void EndpointManager::onEndpointsChanged(const std::set<EndpointRecord>& active,
                                         const std::set<EndpointRecord>& inactive) {
    applyEndpoints(active, inactive);
    // During construction the object proxy has no servant proxy to pass the sets on to.
    if (constructed_ && objectProxy_ != nullptr) objectProxy_->onUpdateEndpoints(active, inactive);
}

// Calls queued while the lookup had no answer are selected again. During construction the queue is
// still empty, so this does nothing.
void EndpointManager::onEndpointsReady() {
    if (objectProxy_ != nullptr) objectProxy_->doInvoke();
}

// The return value says "wait", not "success": with false, `out` can still be null, and invoke()
// then fails the call.
bool EndpointManager::selectAdapterProxy(ReqMessage* message, AdapterProxy*& out) {
    out = nullptr;
    // Runs before the valid() test, so a call arriving without valid endpoints still drives the
    // lookup forward.
    refresh();
    if (!valid()) return true;
    SelectableConnection* chosen = nullptr;
    // A hashed call picks by its hash code, consistent or plain; other calls are spread by weight
    // or in turn. Weight mode 1 selects the weighted variant in both cases.
    if (message->hash) {
        if (weightMode() == 1) {
            chosen = message->conHash ? selector_.getConHashProxyForWeight(message->hashCode, true)
                                      : selector_.getHashProxyForWeight(message->hashCode, true);
        } else {
            chosen = message->conHash ? selector_.getConHashProxyForNormal(message->hashCode)
                                      : selector_.getHashProxyForNormal(message->hashCode);
        }
    } else {
        chosen = weightMode() == 1 ? selector_.getWeightedForNormal()
                                   : selector_.getNextValidProxy();
    }
    // The downcast holds because applyEndpoints fills the selector with AdapterProxy objects
    // alone.
    out = static_cast<AdapterProxy*>(chosen);
    return false;
}

ObjectProxy::ObjectProxy(CommunicatorEpoll* epoll, const std::string& name,
                         const std::string& setName)
    : epoll_(epoll), fullName_(name), setName_(setName) {
    // For "Obj#3@list", fullName_ keeps the whole text while name_ becomes "Obj#3" and then "Obj".
    // Cutting at "@" first means that a "#" inside the endpoint list has no effect on the name.
    auto at = name.find('@');
    name_ = name.substr(0, at);
    if (at != std::string::npos) setName_.clear();  // direct endpoints never route by set
    auto hash = name_.find('#');
    if (hash != std::string::npos) name_ = name_.substr(0, hash);
    // Comes last because the manager's constructor reads name_ and can call back into this object.
    // Without an epoll it counts as the first network thread.
    endpoints_ = new EndpointManager(this, epoll != nullptr ? epoll->communicator() : nullptr,
                                     name, epoll == nullptr || epoll->sequence() == 0, setName_);
}

// Waiting messages are released here without being completed, so nobody is notified; failAll does
// that and has to run earlier. detach() comes before the reference is dropped because a running
// locator query can keep the manager alive beyond this object.
ObjectProxy::~ObjectProxy() {
    for (Waiting& waiting : waiting_) waiting.message->decRef();
    waiting_.clear();
    endpoints_->detach();
    endpoints_ = nullptr;
}

// The first protocol set wins; later calls change nothing.
void ObjectProxy::setProxyProtocol(const ProxyProtocol& protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (protocolSet_) return;
    protocolSet_ = true;
    protocol_ = protocol;
}

void ObjectProxy::setPushCallback(const ServantProxyCallbackPtr& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushCallback_ = callback;
}

// Returns a counted copy made under the lock, so the callback stays alive for the caller even if
// another thread replaces it meanwhile.
ServantProxyCallbackPtr ObjectProxy::pushCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushCallback_;
}

void ObjectProxy::invoke(ReqMessage* message) {
    AdapterProxy* adapter = nullptr;
    if (endpoints_->selectAdapterProxy(message, adapter)) {
        // The lookup has no answer yet: the call waits for it (or for its time-out).
        if (waiting_.size() >= epoll_->sendQueueLimit()) {
            message->response->resultDesc = "waiting queue full";
            doInvokeException(message);
            return;
        }
        // The deadline counts from the call's begin time, not from now, so being queued again
        // after another selection does not extend it. A call begun at 1000 with a time-out of 300
        // expires at 1300 however often it is requeued.
        waiting_.push_back({message, message->beginTime + message->request.timeout});
        return;
    }
    // Every endpoint taken out of use by the failure rules: fail now rather than wait out the
    // call's time-out for a connection that is not retried before its retry time.
    if (adapter != nullptr && !adapter->isActive() && !adapter->checkActive(true) &&
        std::none_of(endpoints_->all().begin(), endpoints_->all().end(),
                     [](AdapterProxy* a) { return a->isActive(); })) {
        // Joins the case where nothing was selected. If some other connection is still active, the
        // call goes on to the queue instead.
        adapter = nullptr;
    }
    if (adapter == nullptr) {
        KIV_FLOG(kLogError) << "[ObjectProxy::invoke, " << name_ << ", selectAdapterProxy is null]"
                            << std::endl;
        message->response->ret = KIVADAPTERNULL;
        // hasEndpoints() counts connections ever made, so the text tells endpoints that are known
        // but unusable from a lookup that never yielded one.
        message->response->resultDesc = (endpoints_->hasEndpoints() ? "no usable endpoint for "
                                                                    : "no endpoint for ") + name_;
        doInvokeException(message);
        return;
    }
    // A usable connection takes the call at once; otherwise it waits below until connectReady
    // hands it over.
    if (adapter->checkActive(true)) {
        adapter->invoke(message);
        return;
    }
    // Wait for a connection; the queue takes no more than the send limit.
    if (waiting_.size() >= epoll_->sendQueueLimit()) {
        message->response->resultDesc = "waiting queue full";
        doInvokeException(message);
        return;
    }
    KIV_FLOG(kLogKiv) << "[ObjectProxy::invoke, " << name_
                      << ", select adapter proxy not connected (have not invoke reg)]" << std::endl;
    waiting_.push_back({message, message->beginTime + message->request.timeout});
}

void ObjectProxy::doInvokeException(ReqMessage* message) {
    message->status = ReqMessage::REQ_EXC;
    completeCall(message);
}

// Expects the status to be set already. A message without a monitor or callback has no one to tell
// and is just released.
void ObjectProxy::completeCall(ReqMessage* message) {
    switch (message->type) {
        case ReqMessage::ONE_WAY:
            break;
        case ReqMessage::SYNC_CALL:
            if (message->monitor) message->monitor->finish();
            break;
        case ReqMessage::ASYNC_CALL:
            if (!message->callback) break;
            if (message->callback->getNetThreadProcess()) {
                try {
                    // Exceptions from user code are caught here, so they neither unwind the
                    // network thread nor skip the decRef below.
                    message->callback->dispatch(ReqMessagePtr(message));
                } catch (const std::exception& e) {
                    KIV_FLOG(kLogError) << "[ObjectProxy::doInvokeException exp:" << e.what()
                                        << " ,line:" << __LINE__ << "]" << std::endl;
                } catch (...) {
                    KIV_FLOG(kLogError) << "[ObjectProxy::doInvokeException exp:unknown line:|"
                                        << __LINE__ << "]" << std::endl;
                }
                break;
            }
            // Every asynchronous call reaches its callback, with or without a manager.
            message->incRef();
            epoll_->pushAsyncResult(message);
            break;
        default:
            break;
    }
    message->decRef();
}

void ObjectProxy::doTimeout() {
    for (AdapterProxy* adapter : endpoints_->all()) adapter->doTimeout();
    int64_t now = rpcNowMs();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A call expires as soon as the clock reaches its deadline: with 1300 it stays at 1299 and
        // fails at 1300.
        if (now < it->expire) {
            ++it;
            continue;
        }
        ReqMessage* message = it->message;
        // Unlinked before completion, because a callback run on this thread may add calls to the
        // queue, and the message may be gone afterwards.
        it = waiting_.erase(it);
        message->response->ret = KIVINVOKETIMEOUT;
        doInvokeException(message);
    }
}

// Queued calls go to this connection even if selection had picked another for them, including
// hashed ones. Each is popped before it is handed over, so the queue never holds a message the
// connection already has.
void ObjectProxy::connectReady(AdapterProxy* adapter) {
    while (!waiting_.empty()) {
        ReqMessage* message = waiting_.front().message;
        waiting_.pop_front();
        adapter->invoke(message);
    }
}

void ObjectProxy::doInvoke() {
    std::list<Waiting> waiting;
    // Works on a swapped-out list because invoke() can put a call back into waiting_; looping over
    // the live queue might then never end.
    waiting.swap(waiting_);
    for (Waiting& entry : waiting) invoke(entry.message);
}

void ObjectProxy::disableEndpoint(const std::string& endpointKey) {
    for (AdapterProxy* adapter : endpoints_->all()) {
        if (adapter->endpoint().key() == endpointKey && adapter->isActive()) adapter->setInactive();
    }
}

void ObjectProxy::onUpdateEndpoints(const std::set<EndpointRecord>& active,
                                    const std::set<EndpointRecord>& inactive) {
    endpoints_->applyEndpoints(active, inactive);
    if (servantProxy_ != nullptr) {
        servantProxy_->updateEndpoints(epoll_->sequence(), active, inactive, true);
    }
}

// Does nothing unless the servant proxy has a positive connection count. Waiting calls are moved
// to the manager first, so that the unsent count tested next includes them.
void ObjectProxy::continueSerial(ReqMessage* /*message*/, AdapterProxy* manager) {
    if (servantProxy_ == nullptr || servantProxy_->getConnectionCount() <= 0) return;
    connectReady(manager);
    if (manager->unsentCalls() == 0) return;
    if (manager->transceiver()->hasConnected()) {
        manager->doInvoke();
    } else {
        manager->checkActive(true);
    }
}

// Connections fail their own calls first, then the queue is emptied. Unlike the destructor, this
// completes the calls, so blocked callers and callbacks learn of the failure.
void ObjectProxy::failAll(const std::string& text) {
    for (AdapterProxy* adapter : endpoints_->all()) adapter->failAll(text);
    while (!waiting_.empty()) {
        ReqMessage* message = waiting_.front().message;
        waiting_.pop_front();
        message->fail(text);
        completeCall(message);
    }
}

ObjectProxyFactory::~ObjectProxyFactory() {
    for (ObjectProxy* op : ordered_) delete op;
}

// Lookup and creation share one lock, so two threads asking for the same name get the same object.
// The ObjectProxy constructor runs under it and must not call back into this factory, as the mutex
// is not recursive. The factory keeps ownership of the result.
ObjectProxy* ObjectProxyFactory::getObjectProxy(const std::string& name, const std::string& setName) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string key = name + ":" + setName;
    auto found = byKey_.find(key);
    if (found != byKey_.end()) return found->second;
    auto* op = new ObjectProxy(epoll_, name, setName);
    byKey_.emplace(key, op);
    ordered_.push_back(op);
    return op;
}

std::vector<ObjectProxy*> ObjectProxyFactory::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ordered_;
}

}  // namespace kiv
