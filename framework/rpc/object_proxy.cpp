#include "framework/rpc/object_proxy.h"

#include <algorithm>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"

namespace kiv {

namespace {

std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool startsWithTransport(const std::string& text) {
    std::string t = trim(text);
    return t.rfind("tcp", 0) == 0 || t.rfind("udp", 0) == 0 || t.rfind("ssl", 0) == 0;
}

// "tcp -h a -p 1:udp -h b -p 2": pieces split at ':' that begin a new transport (an IPv6 host
// holds ':' too).
std::vector<std::string> splitEndpointList(const std::string& list) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        auto colon = list.find(':', start);
        std::string piece = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
        if (!pieces.empty() && !startsWithTransport(piece)) {
            pieces.back() += ":" + piece;
        } else if (!trim(piece).empty()) {
            pieces.push_back(piece);
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return pieces;
}

}  // namespace

EndpointManager::EndpointManager(ObjectProxy* objectProxy, const std::string& endpointList)
    : objectProxy_(objectProxy), endpointList_(endpointList) {
    std::vector<std::string> seen;
    for (const std::string& piece : splitEndpointList(endpointList)) {
        RZ_Endpoint endpoint;
        try {
            endpoint.parse(trim(piece));
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[EndpointManager::EndpointManager bad endpoint:" << piece
                                << ", " << e.what() << "]" << std::endl;
            continue;
        }
        EndpointRecord record(endpoint, "");
        if (std::find(seen.begin(), seen.end(), record.key()) != seen.end()) continue;
        seen.push_back(record.key());
        adapters_.push_back(new AdapterProxy(objectProxy, record));
    }
}

EndpointManager::~EndpointManager() {
    for (AdapterProxy* adapter : adapters_) delete adapter;
}

void EndpointManager::applyEndpoints(const std::set<EndpointRecord>& active,
                                     const std::set<EndpointRecord>& inactive) {
    for (const EndpointRecord& record : active) {
        bool known = std::any_of(adapters_.begin(), adapters_.end(), [&](AdapterProxy* a) {
            return a->endpoint().key() == record.key();
        });
        if (!known) adapters_.push_back(new AdapterProxy(objectProxy_, record));
    }
    for (const EndpointRecord& record : inactive) {
        for (AdapterProxy* adapter : adapters_) {
            if (adapter->endpoint().key() == record.key() && adapter->isActive()) {
                adapter->setInactive();
            }
        }
    }
}

AdapterProxy* EndpointManager::selectAdapterProxy() {
    if (adapters_.empty()) return nullptr;
    // Round robin over the active endpoints, connecting them as needed.
    for (size_t i = 0; i < adapters_.size(); ++i) {
        AdapterProxy* adapter = adapters_[(next_ + i) % adapters_.size()];
        if (adapter->isActive() && adapter->checkActive(true)) {
            next_ = (next_ + i + 1) % adapters_.size();
            return adapter;
        }
    }
    // None active: an inactive endpoint whose retry time has come gets one trial.
    for (size_t i = 0; i < adapters_.size(); ++i) {
        AdapterProxy* adapter = adapters_[(next_ + i) % adapters_.size()];
        if (!adapter->isActive() && adapter->checkActive(true)) {
            next_ = (next_ + i + 1) % adapters_.size();
            return adapter;
        }
    }
    for (size_t i = 0; i < adapters_.size(); ++i) {
        AdapterProxy* adapter = adapters_[(next_ + i) % adapters_.size()];
        if (adapter->isActive()) return adapter;  // active but not connectable yet: wait
    }
    return nullptr;
}

ObjectProxy::ObjectProxy(CommunicatorEpoll* epoll, const std::string& name,
                         const std::string& setName)
    : epoll_(epoll), fullName_(name), setName_(setName) {
    std::string list;
    auto at = name.find('@');
    if (at != std::string::npos) {
        name_ = name.substr(0, at);
        list = name.substr(at + 1);
        setName_.clear();  // direct endpoints never route by set
    } else {
        name_ = name;
    }
    auto hash = name_.find('#');
    if (hash != std::string::npos) name_ = name_.substr(0, hash);
    endpoints_ = std::make_unique<EndpointManager>(this, list);
}

ObjectProxy::~ObjectProxy() {
    for (Waiting& waiting : waiting_) waiting.message->decRef();
    waiting_.clear();
    endpoints_.reset();
}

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

ServantProxyCallbackPtr ObjectProxy::pushCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushCallback_;
}

void ObjectProxy::invoke(ReqMessage* message) {
    if (!endpoints_->hasEndpoints()) {
        KIV_FLOG(kLogError) << "[ObjectProxy::invoke, " << name_ << ", selectAdapterProxy is null]"
                            << std::endl;
        message->response->ret = KIVADAPTERNULL;
        message->response->resultDesc = "no endpoint for " + name_;
        doInvokeException(message);
        return;
    }
    AdapterProxy* adapter = endpoints_->selectAdapterProxy();
    if (adapter == nullptr) {
        KIV_FLOG(kLogError) << "[ObjectProxy::invoke, " << name_ << ", selectAdapterProxy is null]"
                            << std::endl;
        message->response->ret = KIVADAPTERNULL;
        message->response->resultDesc = "no usable endpoint for " + name_;
        doInvokeException(message);
        return;
    }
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
        if (now < it->expire) {
            ++it;
            continue;
        }
        ReqMessage* message = it->message;
        it = waiting_.erase(it);
        message->response->ret = KIVINVOKETIMEOUT;
        doInvokeException(message);
    }
}

void ObjectProxy::connectReady(AdapterProxy* adapter) {
    while (!waiting_.empty()) {
        ReqMessage* message = waiting_.front().message;
        waiting_.pop_front();
        adapter->invoke(message);
    }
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
