#pragma once
// The object proxy: one remote object on one client network thread. It chooses an endpoint
// connection manager for each call (by the endpoint manager's selection), keeps calls that
// have no usable connection yet in a bounded waiting queue, and fails what cannot be sent.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/rpc/adapter_proxy.h"
#include "framework/rpc/endpoint_selection.h"
#include "framework/rpc/query_ep_base.h"
#include "framework/rpc/servant_proxy.h"

namespace kiv {

class CommunicatorEpoll;

// The endpoints of one object proxy: the lookup (direct list or locator) and the connections,
// one per endpoint ever seen, from which every call is given one by its selection mode.
class EndpointManager : public QueryEpBase {
  public:
    EndpointManager(ObjectProxy* objectProxy, Communicator* communicator, const std::string& name,
                    bool firstNetThread, const std::string& setName,
                    QueryEpBase::Clock nowMs = {}, EndpointSelector::Clock nowSeconds = {});
    ~EndpointManager() override;
    // True while the lookup is not valid (nothing chosen; the call waits); otherwise `out` is
    // the chosen connection or null.
    bool selectAdapterProxy(ReqMessage* message, AdapterProxy*& out);
    // Rebuilds the active and registered connections from the sets.
    void applyEndpoints(const std::set<EndpointRecord>& active,
                        const std::set<EndpointRecord>& inactive);
    void onEndpointsChanged(const std::set<EndpointRecord>& active,
                            const std::set<EndpointRecord>& inactive) override;
    void onEndpointsReady() override;
    // The object proxy is going away: late locator answers touch nothing of it.
    void detach() { objectProxy_ = nullptr; }

    // Every connection ever made, in creation order.
    const std::vector<AdapterProxy*>& all() const { return ordered_; }
    bool hasEndpoints() const { return !ordered_.empty(); }
    const std::string& endpointList() const { return endpointList_; }
    EndpointSelector& selector() { return selector_; }

  private:
    AdapterProxy* connectionFor(const EndpointRecord& record);

    ObjectProxy* objectProxy_;
    std::map<std::string, AdapterProxy*> byKey_;
    std::vector<AdapterProxy*> ordered_;
    std::string endpointList_;
    EndpointSelector selector_;
    bool constructed_ = false;
};

class ObjectProxy {
  public:
    // `name` is an object name, optionally followed by "@" and an endpoint list.
    ObjectProxy(CommunicatorEpoll* epoll, const std::string& name, const std::string& setName);
    ~ObjectProxy();

    // Network thread: routes a call (takes one reference).
    void invoke(ReqMessage* message);
    // Network thread: completes a call that failed before reaching a connection.
    void doInvokeException(ReqMessage* message);
    // Hands a finished call (status set) to its caller, callback or the callback threads, and
    // drops the network side's reference.
    void completeCall(ReqMessage* message);
    void doTimeout();
    // A connection of `adapter` became ready: the waiting calls go to it.
    void connectReady(AdapterProxy* adapter);
    // The lookup became valid: the calls that waited for it are selected again.
    void doInvoke();
    void disableEndpoint(const std::string& endpointKey);
    // Endpoint sets arrived: applied here and handed to the siblings.
    void onUpdateEndpoints(const std::set<EndpointRecord>& active,
                           const std::set<EndpointRecord>& inactive);
    // Serial connections: a call ended, so the waiting calls go to `manager` and its next call
    // is written (or its connection reopened).
    void continueSerial(ReqMessage* message, AdapterProxy* manager);
    // Fails every call held here or in its managers (shutdown).
    void failAll(const std::string& text);

    const std::string& name() const { return name_; }
    const std::string& fullName() const { return fullName_; }
    const std::string& setName() const { return setName_; }
    bool invokeBySet() const { return !setName_.empty(); }
    CommunicatorEpoll* epoll() const { return epoll_; }
    EndpointManager& endpointManager() { return *endpoints_; }
    size_t waitingCalls() const { return waiting_.size(); }

    void setServantProxy(ServantProxy* proxy) { servantProxy_ = proxy; }
    ServantProxy* servantProxy() const { return servantProxy_; }
    void setProxyProtocol(const ProxyProtocol& protocol);
    const ProxyProtocol& protocol() const { return protocol_; }
    void setConnTimeout(int32_t ms) { connTimeout_ = ms; }
    int32_t connTimeout() const { return connTimeout_; }
    // Set from any thread (an event client moving on), read by the network thread at a close.
    void setReconnect(int32_t seconds) { reconnect_.store(seconds, std::memory_order_relaxed); }
    int32_t reconnect() const { return reconnect_.load(std::memory_order_relaxed); }
    void setPushCallback(const ServantProxyCallbackPtr& callback);
    ServantProxyCallbackPtr pushCallback() const;
    struct SocketOption {
        int level;
        int name;
        std::vector<char> value;
    };
    void addSocketOption(const SocketOption& option) { socketOptions_.push_back(option); }
    const std::vector<SocketOption>& socketOptions() const { return socketOptions_; }

  private:
    CommunicatorEpoll* epoll_;
    std::string fullName_;
    std::string name_;
    std::string setName_;
    RZ_AutoPtr<EndpointManager> endpoints_;  // counted: locator queries hold it too
    ServantProxy* servantProxy_ = nullptr;
    ProxyProtocol protocol_;
    bool protocolSet_ = false;
    int32_t connTimeout_ = 1000;
    std::atomic<int32_t> reconnect_{0};
    mutable std::mutex mutex_;
    ServantProxyCallbackPtr pushCallback_;
    std::vector<SocketOption> socketOptions_;
    struct Waiting {
        ReqMessage* message;
        int64_t expire;
    };
    std::list<Waiting> waiting_;
};

// The object proxies of one network thread, by name and set name; never removed.
class ObjectProxyFactory {
  public:
    explicit ObjectProxyFactory(CommunicatorEpoll* epoll) : epoll_(epoll) {}
    ~ObjectProxyFactory();
    ObjectProxy* getObjectProxy(const std::string& name, const std::string& setName);
    // A snapshot of the proxies in creation order (safe against a concurrent append).
    std::vector<ObjectProxy*> all() const;

  private:
    CommunicatorEpoll* epoll_;
    mutable std::mutex mutex_;
    std::map<std::string, ObjectProxy*> byKey_;
    std::vector<ObjectProxy*> ordered_;
};

}  // namespace kiv
