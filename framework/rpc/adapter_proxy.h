#pragma once
// The endpoint connection manager: the calls of one endpoint of one object proxy on one
// network thread, their request ids and expiry, the connection that carries them, and the
// failure rules that take an endpoint out of use and back.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "framework/rpc/endpoint_selection.h"
#include "framework/rpc/servant_proxy.h"
#include "framework/rpc/transceiver.h"
#include "framework/stat/stat_report.h"

namespace kiv {

class ObjectProxy;

class AdapterProxy : public SelectableConnection {
  public:
    static constexpr int64_t kFrequencyWindowSec = 5;
    static constexpr int32_t kFrequencyFailures = 5;
    static constexpr int64_t kCheckWindowSec = 60;
    static constexpr int64_t kRetryIntervalSec = 10;
    static constexpr int32_t kMinFailedForRatio = 2;
    static constexpr double kFailRatio = 0.5;
    static constexpr int32_t kConnExcLimit = 1;

    AdapterProxy(ObjectProxy* objectProxy, const EndpointRecord& endpoint);
    ~AdapterProxy() override;

    // Takes over the call (one reference); 0 accepted (queued or sent), -1 failed at once.
    int invoke(ReqMessage* message);
    // Writes waiting calls to the connection.
    void doInvoke();
    // Matches a parsed response to its call.
    void finishInvoke(const std::shared_ptr<BasePacket>& response);
    // Expires due calls; past its deadline a connect in progress becomes a connect time-out.
    void doTimeout();
    // Usable now (connected, or connecting when forceConnect); may start connecting.
    bool checkActive(bool forceConnect = false) override;
    bool connectTimeoutFlag() const override { return connTimeout_; }
    bool connectExceptionFlag() const override { return connExc_; }
    const std::string& endpointText() const override { return endpoint_.desc(); }
    const std::string& hostText() const override { return endpoint_.endpoint().getHost(); }
    void connectReady();

    void addConnExc(bool failed);
    void setConTimeout(bool value);
    void setInactive();
    // Fails every call held here with `text` (shutdown).
    void failAll(const std::string& text);
    // Fails the calls already sent (their connection was closed unread); unsent ones stay queued.
    void failSent(const std::string& text);

    bool isActive() const { return active_; }
    bool isSerial() const;
    int32_t connExcCount() const { return connExcCnt_; }
    size_t queuedCalls() const { return calls_.size(); }
    size_t unsentCalls() const;
    Transceiver* transceiver() { return trans_.get(); }
    ObjectProxy* objectProxy() const { return objectProxy_; }
    const EndpointRecord& endpoint() const { return endpoint_; }
    void setLogTimeouts(bool on) { logTimeouts_ = on; }

    // Counts one finished call under its operation name (server pushes are not counted).
    void addStat(const ReqMessage& message);
    // Moves the counted calls into `report` under this endpoint's key and empties them.
    void mergeStat(StatMicMsg& report);
    const std::map<std::string, StatMicMsgBody>& stats() const { return stats_; }

    // Activity accounting of one finished call (public for the failure-rule tests).
    void accountCall(bool failed);

  private:
    struct Entry {
        ReqMessage* message;
        int64_t expire;
        bool sent;
    };
    int invokeParallel(ReqMessage* message);
    int invokeSerial(ReqMessage* message);
    bool pushCall(ReqMessage* message, bool sent);
    ReqMessage* popCall(int32_t id);
    void finishInvokeMsg(ReqMessage* message);
    // The first queued call not sent yet, dropping ids of calls already gone; null when none.
    Entry* frontUnsent();
    void doInvokeParallel();
    void doInvokeSerial();
    int64_t nowMs() const;
    int64_t nowSec() const;

    ObjectProxy* objectProxy_;
    EndpointRecord endpoint_;
    std::unique_ptr<Transceiver> trans_;
    std::unordered_map<int32_t, Entry> calls_;
    std::multimap<int64_t, int32_t> expiry_;
    std::deque<int32_t> unsent_;
    ReqMessage* inFlight_ = nullptr;
    size_t sendLimit_;
    bool logTimeouts_ = true;

    StatMicMsgHead statHead_;
    std::map<std::string, StatMicMsgBody> stats_;

    bool active_ = true;
    int32_t totalCalls_ = 0;
    int32_t failedCalls_ = 0;
    int32_t frequencyFailures_ = 0;
    int64_t frequencyDeadline_ = 0;
    int64_t nextCheckTime_ = 0;
    int64_t nextRetryTime_ = 0;
    bool connTimeout_ = false;
    bool connExc_ = false;
    int32_t connExcCnt_ = 0;
};

}  // namespace kiv
