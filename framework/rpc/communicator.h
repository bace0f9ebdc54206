#pragma once
// The process-wide client runtime: configuration, network and callback threads, the cached
// servant proxies, the client TLS context, and an ordered shutdown in which no call is lost.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/servant_proxy.h"
#include "framework/stat/stat_report.h"

namespace kiv {

class CommunicatorEpoll;
class AsyncProcThread;

// The clock of the RPC client (ms); tests replace it to move time.
using RpcClock = std::function<int64_t()>;
void setRpcClock(RpcClock clock);
int64_t rpcNowMs();

class ServantProxyFactory {
  public:
    explicit ServantProxyFactory(Communicator* communicator) : communicator_(communicator) {}
    ServantProxy* getServantProxy(const std::string& name, const std::string& setName);

  private:
    Communicator* communicator_;
    std::recursive_mutex mutex_;
    std::map<std::string, ServantProxyPtr> proxies_;
};

class Communicator {
  public:
    static constexpr const char* kClientVersion = "8.4.6_20210402092203";
    static constexpr size_t kMaxNetThreads = 64;
    static constexpr const char* kTerminatedText = "communicator terminated";

    static Communicator* getInstance();

    // Before first use only; later writes are refused (false).
    bool setProperty(const std::string& name, const std::string& value);
    bool setServantProperty(const std::string& object, const std::string& key,
                            const std::string& value);
    std::string getProperty(const std::string& name, const std::string& defaultValue = "");
    std::string getServantProperty(const std::string& object, const std::string& key);

    // Starts the runtime once. Throws KivException "load client ssl error, ca:" + path when
    // the client TLS context cannot be made.
    void initialize();
    ServantProxy* stringToProxy(const std::string& name, const std::string& setName = "");
    template <typename T>
    RZ_AutoPtr<T> stringToProxy(const std::string& name, const std::string& setName = "") {
        return RZ_AutoPtr<T>::dynamicCast(stringToProxy(name, setName));
    }
    RZ_AutoPtr<StatReport> getStatReport();
    // The reporter without initialising (network threads; null before initialize).
    StatReport* statReportRaw() const { return statReport_.get(); }
    RZ_OpenSSL::CTXPtr getSslCtx(const std::string& objectName);
    void setObjectSslCtx(const std::string& objectName, const RZ_OpenSSL::CTXPtr& context);

    // Fails every outstanding call with "communicator terminated", stops the threads; calls
    // made afterwards raise KivClientQueueException at once. Harmless twice.
    void terminate();
    bool isTerminating() const { return terminating_.load(); }
    bool isInitialized() const { return initialized_.load(); }

    // A network thread hands over a finished asynchronous call.
    void dispatchAsyncResult(ReqMessage* message);
    void reportAsyncQueueSize();
    // True while the callback threads hold their whole capacity.
    bool asyncQueueFull() const;

    // Call-admission guard around the hand-over to a network thread, so terminate never
    // misses a call that is being queued.
    bool enterCall();
    void leaveCall();

    size_t netThreadCount() const { return netThreadCount_; }
    CommunicatorEpoll* netThread(size_t i) const { return netThreads_[i]; }
    size_t asyncThreadCount() const { return asyncThreads_.size(); }
    AsyncProcThread* asyncThread(size_t i) const { return asyncThreads_[i].get(); }
    bool logTimeouts() const { return logTimeouts_; }
    int32_t minTimeout() const { return minTimeout_; }
    const std::string& moduleName() const { return moduleName_; }
    const std::string& localIp() const { return localIp_; }
    bool setEnabled() const { return setEnabled_; }
    const std::string& setDivision() const { return setDivision_; }

    // "int" keys: decimal, or hexadecimal after "0x"; empty reads as 0.
    static int64_t parseInt(const std::string& text);

  private:
    Communicator() = default;
    ~Communicator();
    void configureReporter();

    std::recursive_mutex mutex_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> terminating_{false};
    std::atomic<int64_t> activeCalls_{0};
    std::map<std::string, std::string> properties_;
    std::map<std::string, std::map<std::string, std::string>> servantProperties_;
    std::unique_ptr<ServantProxyFactory> factory_;
    CommunicatorEpoll* netThreads_[kMaxNetThreads] = {};
    size_t netThreadCount_ = 1;
    RZ_AutoPtr<StatReport> statReport_;
    bool logTimeouts_ = true;
    int32_t minTimeout_ = 100;
    RZ_OpenSSL::CTXPtr clientSslCtx_;
    std::map<std::string, RZ_OpenSSL::CTXPtr> objectSslCtx_;
    std::vector<std::unique_ptr<AsyncProcThread>> asyncThreads_;
    PropertyReportPtr asyncQueueProperty_;
    std::atomic<uint64_t> callbackRotation_{0};
    std::string moduleName_ = "unknown";
    std::string localIp_ = "127.0.0.1";
    bool setEnabled_ = false;
    std::string setDivision_;
};

}  // namespace kiv
