#pragma once
// The caller's side of a remote call: the call record (ReqMessage) and its wait object, the base
// of asynchronous reply handlers, the per-thread call settings, and ServantProxy, which builds a
// call and hands it to a client network thread through a lock-free ring.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/net/kiv_exception.h"
#include "framework/rpc/base_packet.h"
#include "framework/rpc/proxy_handshake.h"
#include "framework/rpc/transceiver.h"

namespace kiv {

class ServantProxy;
class ObjectProxy;
class AdapterProxy;
class RequestRing;
class Communicator;
class CommunicatorEpoll;

// Wait object of one synchronous call: a word the caller sleeps on (futex) and the network
// thread sets. The network thread enters the kernel only when the caller announced that it
// sleeps, and the caller never has to take a lock the waker still holds. The network side keeps
// its reference to the call until finish returns, so the word outlives the wake-up.
// A caller may instead poll its network thread's events itself (kPolling, see
// CommunicatorEpoll::PollClaim); a finish from another thread then wakes that poll.
struct ReqMonitor {
    enum : int { kPending = 0, kFinished = 1, kSleeping = 2, kPolling = 3 };
    std::atomic<int> state{kPending};
    // Set by the caller before it first enters kPolling; read by a finish that saw kPolling.
    CommunicatorEpoll* poller = nullptr;

    void wait();
    void finish();
    bool finished() const { return state.load(std::memory_order_acquire) == kFinished; }
};

class ServantProxyCallback;

// One outstanding call. Counted: the caller (synchronous calls), the ring and the network side
// each hold a reference while they use it.
struct ReqMessage : public RZ_HandleBase {
    enum CallType { SYNC_CALL = 1, ASYNC_CALL = 2, ONE_WAY = 3, THREAD_EXIT = 4 };
    enum Status { REQ_REQ = 0, REQ_RESP = 1, REQ_TIME = 2, REQ_EXC = 3 };

    int type = SYNC_CALL;
    int status = REQ_REQ;
    bool raw = false;
    bool push = false;  // a server push (request id 0), made by the network side
    BasePacket request;
    std::shared_ptr<BasePacket> response = std::make_shared<BasePacket>();
    std::shared_ptr<ReqMonitor> monitor;
    RZ_AutoPtr<ServantProxyCallback> callback;
    ServantProxy* proxy = nullptr;
    ObjectProxy* objectProxy = nullptr;
    AdapterProxy* adapter = nullptr;  // valid on the network thread only
    std::string adapterDesc;          // the endpoint that carried the call, for the caller
    int adapterFd = -1;
    int64_t beginTime = 0;
    std::vector<char> sendBuffer;  // the encoded request
    size_t sentBytes = 0;

    bool hash = false;
    bool conHash = false;
    int64_t hashCode = -1;
    bool dyeing = false;
    std::string dyeingKey;
    bool trace = false;
    std::string traceKey;
    std::map<std::string, std::string> threadContext;

    // Completes the call as failed with `text` in resultDesc (network side, any call type).
    void fail(const std::string& text);
};
using ReqMessagePtr = RZ_AutoPtr<ReqMessage>;

// The response context a callback may read while it handles a reply (thread-local).
class CallbackThreadData {
  public:
    static CallbackThreadData* getData();
    // Sets the context (an empty map clears it).
    void setResponseContext(const std::map<std::string, std::string>& context);
    void delResponseContext();
    // The context; throws RZ_Exception "cann't get response context" when none is set.
    const std::map<std::string, std::string>& currentResponseContext() const;

  private:
    bool set_ = false;
    std::map<std::string, std::string> context_;
};

// Base of every asynchronous reply handler.
class ServantProxyCallback : public RZ_HandleBase {
  public:
    ~ServantProxyCallback() override = default;
    // Called with the finished call; the return value is not used.
    virtual int onDispatch(ReqMessagePtr message) = 0;
    // Push callbacks: a connection to `endpoint` opened or closed.
    virtual void onConnect(const std::string& /*endpoint*/) {}
    virtual void onClose(const std::string& endpoint) { onCloseHook(endpoint); }
    virtual void onCloseHook(const std::string& /*endpoint*/) {}
    // No coroutine mode here: the object is only kept.
    virtual void setCoroParallel(const RZ_AutoPtr<RZ_HandleBase>& parallel) { coroParallel_ = parallel; }
    virtual RZ_AutoPtr<RZ_HandleBase> getCoroParallel() const { return coroParallel_; }

    int dispatch(ReqMessagePtr message) { return onDispatch(std::move(message)); }

    // Run the reply on the network thread instead of a callback thread.
    void setNetThreadProcess(bool on) { netThreadProcess_ = on; }
    bool getNetThreadProcess() const { return netThreadProcess_; }
    void setServantProxy(ServantProxy* proxy) { proxy_ = proxy; }
    ServantProxy* getServantProxy() const { return proxy_; }
    void setType(const std::string& type) { type_ = type; }
    const std::string& getType() const { return type_; }

  private:
    bool netThreadProcess_ = false;
    ServantProxy* proxy_ = nullptr;
    RZ_AutoPtr<RZ_HandleBase> coroParallel_;
    std::string type_;
};
using ServantProxyCallbackPtr = RZ_AutoPtr<ServantProxyCallback>;

// Per-thread call settings and the thread's rings to the network threads. Sequence numbers come
// from a pool of kMaxThreads; a thread that finds it empty cannot call.
class ServantProxyThreadData {
  public:
    static constexpr size_t kMaxThreads = 2048;
    static constexpr size_t kMaxNetThreads = 64;

    // The calling thread's data; throws KivClientQueueException when the pool is exhausted.
    static ServantProxyThreadData* getData();
    // The calling thread's data if it exists (no pool number taken).
    static ServantProxyThreadData* peekData();
    // Drops the calling thread's data now (sends its thread-end markers).
    static void releaseData();
    // Numbers of the pool currently handed out.
    static size_t sequencesInUse();
    // For its lifetime the calling thread acts under another thread's data (getData and
    // peekData return it): a thread routing calls for an idle network thread takes that
    // thread's data, so calls made on the way go where the network thread's own would.
    class Borrow {
      public:
        explicit Borrow(ServantProxyThreadData* data);
        ~Borrow();
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;

      private:
        ServantProxyThreadData* previous_;
    };

    ~ServantProxyThreadData();

    size_t seq = 0;
    bool hash = false;
    bool conHash = false;
    int64_t hashCode = -1;
    bool dyeing = false;
    std::string dyeingKey;
    bool trace = false;
    int traceKind = 0;
    std::string traceParts[3];
    std::map<std::string, std::string> context;
    std::string endpointText;  // the endpoint of the thread's last synchronous call
    int32_t nextTimeout = 0;
    bool nextCallMark = false;
    bool onNetThread = false;  // this thread is a client network thread
    int64_t netThreadSeq = -1;  // pinned network thread, -1 none
    size_t nextNetThread = 0;
    RequestRing* rings[kMaxNetThreads] = {};
    size_t ringCount = 0;

    // Parses "A|C" or "A|B|C" into the trace parts and kind; any other shape clears them.
    void parseTraceKey(const std::string& key);

  private:
    explicit ServantProxyThreadData(size_t sequence) : seq(sequence) {}
};

class ServantProxy : public RZ_HandleBase {
  public:
    using RequestId = int32_t;
    using AsyncHandOver = std::function<void(ReqMessage*)>;

    ServantProxy(Communicator* communicator, std::vector<ObjectProxy*> objectProxies);
    ~ServantProxy() override;

    // Synchronous call: the response, or the exception its code selects.
    std::shared_ptr<BasePacket> invokeSync(int8_t packetType, const std::string& funcName,
                                           const std::vector<char>& body,
                                           const std::map<std::string, std::string>& context = {},
                                           const std::map<std::string, std::string>& status = {});
    std::shared_ptr<BasePacket> invokeSyncMove(int8_t packetType, const std::string& funcName,
                                               std::vector<char>& body,
                                               const std::map<std::string, std::string>& context = {},
                                               const std::map<std::string, std::string>& status = {});
    // Asynchronous call with `callback`; one-way without.
    void invokeAsync(int8_t packetType, const std::string& funcName, const std::vector<char>& body,
                     const ServantProxyCallbackPtr& callback,
                     const std::map<std::string, std::string>& context = {},
                     const std::map<std::string, std::string>& status = {}, bool coroutine = false);
    void invokeAsyncMove(int8_t packetType, const std::string& funcName, std::vector<char>& body,
                         const ServantProxyCallbackPtr& callback,
                         const std::map<std::string, std::string>& context = {},
                         const std::map<std::string, std::string>& status = {},
                         bool coroutine = false);
    // Raw calls: the packet goes out as given (caller's request id).
    void rpcCall(int32_t requestId, const std::string& funcName, const char* data, size_t length,
                 BasePacket& response);
    void rpcCallAsync(int32_t requestId, const std::string& funcName, const char* data,
                      size_t length, const ServantProxyCallbackPtr& callback,
                      bool coroutine = false);
    // "kiv_ping": returns or throws.
    void kiv_ping();
    void ping() { kiv_ping(); }

    // Settings, made before the first call.
    void setSyncTimeout(int32_t ms);
    int32_t getSyncTimeout() const { return syncTimeout_.load(); }
    void setAsyncTimeout(int32_t ms);
    int32_t getAsyncTimeout() const { return asyncTimeout_.load(); }
    void setConnectTimeout(int32_t ms);
    int32_t getConnectTimeout() const { return connectTimeout_.load(); }
    void setMinTimeout(int32_t ms) { minTimeout_ = ms < 1 ? 1 : ms; }
    int32_t getMinTimeout() const { return minTimeout_; }
    void setProtocol(int type, int connections = 1);
    void setProxyProtocol(const ProxyProtocol& protocol, int connections);
    const ProxyProtocol& getProxyProtocol() const { return protocol_; }
    int32_t getConnectionCount() const;
    void setReconnect(int32_t seconds);
    void setPushCallback(const ServantProxyCallbackPtr& callback);
    ServantProxyCallbackPtr getPushCallback() const;
    // kind 0 SOCKS4, 1 SOCKS5, 2 HTTP CONNECT; other kinds leave the proxy unchanged.
    void setConnectProxy(int kind, const std::string& host, int port, const std::string& user = "",
                         const std::string& password = "");
    const ProxyBase* getConnectProxy() const;
    void setOrderedCallbacks() { orderedCallbacks_ = true; }
    bool orderedCallbacks() const { return orderedCallbacks_; }
    void setAsyncHandOver(AsyncHandOver handOver) { handOver_ = std::move(handOver); }
    const AsyncHandOver& asyncHandOver() const { return handOver_; }
    void setSocketOption(int level, int name, const std::vector<char>& value);

    // Per-thread settings for the next call.
    ServantProxy* hash(int64_t code);
    ServantProxy* consistentHash(int64_t code);
    ServantProxy* timeout(int32_t ms);
    // The same: the calling thread's next call (synchronous or not) waits `ms` when positive.
    ServantProxy* setNextCallTimeout(int32_t ms) { return timeout(ms); }
    void markNextCall();

    const std::string& getObjectName() const;
    ServantProxy* root() const { return root_; }
    ServantProxy* rootOrSelf() { return root_ != nullptr ? root_ : this; }
    size_t objectProxyCount() const { return objectProxies_.size(); }
    ObjectProxy* objectProxy(size_t i) const { return objectProxies_[i]; }
    RZ_AutoPtr<ServantProxy> selectProxy();
    size_t siblingCount() const;

    // Hands both endpoint sets to the object proxies of network thread `seq` of every sibling
    // (and of this proxy unless skipSelf).
    void updateEndpoints(size_t seq, const std::set<EndpointRecord>& active,
                         const std::set<EndpointRecord>& inactive, bool skipSelf);
    // Marks `endpoint` inactive in every sibling's object proxy of network thread `seq`.
    void disableEndpoint(const std::string& endpointKey, size_t seq);

    RequestId nextRequestId();
    // Test seam: the next value the request id counter hands out.
    void setRequestIdCounter(int32_t next) { requestId_.store(next); }

    void invoke(ReqMessage* message, bool coroutine);

  private:
    ReqMessage* newMessage(int type, int8_t packetType, const std::string& funcName,
                           const std::map<std::string, std::string>& context,
                           const std::map<std::string, std::string>& status);
    std::shared_ptr<BasePacket> finishSync(const ReqMessagePtr& message);
    void checkSyncAllowed() const;
    // The pinned network thread, else the thread's next one in rotation.
    size_t chooseNetThread(ServantProxyThreadData& data);

    Communicator* communicator_;
    std::vector<ObjectProxy*> objectProxies_;
    std::atomic<int32_t> syncTimeout_{3000};
    std::atomic<int32_t> asyncTimeout_{5000};
    std::atomic<int32_t> connectTimeout_{1500};
    int32_t minTimeout_ = 100;
    ProxyProtocol protocol_;
    bool protocolSet_ = false;
    std::atomic<int32_t> connections_{0};  // written under mutex_, read on every call
    bool orderedCallbacks_ = false;
    AsyncHandOver handOver_;
    std::unique_ptr<ProxyBase> connectProxy_;
    ServantProxy* root_ = nullptr;
    std::vector<RZ_AutoPtr<ServantProxy>> siblings_;
    std::atomic<size_t> siblingCount_{0};  // siblings_.size(), for readers without the lock
    mutable std::mutex mutex_;
    std::mutex siblingMutex_;
    std::atomic<uint64_t> selection_{0};
    std::atomic<int32_t> requestId_{1};
};
using ServantProxyPtr = RZ_AutoPtr<ServantProxy>;

}  // namespace kiv
