#pragma once
// A trading adaptor for tests: logs every call and answers each request with a scripted list of
// outcomes, on the calling thread or from a thread of its own.
//
//   auto adaptor = std::make_shared<order_test::RecordingAdaptor>();
//   adaptor->registerListener(&checker);
//   adaptor->script({order_test::Outcome::accept(), order_test::Outcome::fill(100, 10.5)});
//   adaptor->newOrder(order);                     // EXEC_NEW, then EXEC_FILLED with a fill
//   adaptor->calls();                             // {"doNewOrder <id>"}
//
// Outcomes: accept (OST_NEW, EXEC_NEW), fill n at p (the fill added; EXEC_FILLED once the order
// is complete, else EXEC_PARTIALLY_FILLED), partial n at p (always EXEC_PARTIALLY_FILLED), replace
// (an amend's price and quantity; EXEC_REPLACE), cancel, reject with the code's registered text
// (Tavrin::eno_message), expire, and silence (no report at all: a faulty adaptor for the
// contract checker). A request with no script left gets the default: accept a new order, cancel
// a cancel, replace an amend. Status changes follow the adaptors' rule: statusTime moves only
// when the status changes, modified always, both to now.
//
// Threads: calls and the script are guarded by the adaptor's own mutex. With reportOnOwnThread
// the reports come from a worker thread, which takes the router's mutex (reportLock, when set)
// before the adaptor's own lock, as every adaptor reporting from a thread of its own must; drain
// waits until the worker is idle.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/order/down_stream_adaptor.h"
#include "framework/base/rz_thread_mutex.h"

namespace order_test {

struct Outcome {
    enum Kind { kAccept, kFill, kPartial, kReplace, kCancel, kReject, kExpire, kSilent };
    Kind kind = kAccept;
    double qty = 0;
    double price = 0;
    int32_t code = 0;

    static Outcome accept() { return {kAccept}; }
    static Outcome fill(double qty, double price) { return {kFill, qty, price}; }
    static Outcome partial(double qty, double price) { return {kPartial, qty, price}; }
    static Outcome replace() { return {kReplace}; }
    static Outcome cancel() { return {kCancel}; }
    static Outcome reject(int32_t code) { return {kReject, 0, 0, code}; }
    static Outcome expire() { return {kExpire}; }
    static Outcome silent() { return {kSilent}; }
};

class RecordingAdaptor : public algo::IDownStreamAdaptor {
  public:
    explicit RecordingAdaptor(std::string name = "recording");
    ~RecordingAdaptor() override;

    // ---- scripting ----
    // The outcomes of the next request (one call per request, in request order).
    void script(std::vector<Outcome> outcomes);
    // From here on, reports come from the adaptor's worker thread, under `reportLock` when set.
    void reportOnOwnThread(kiv::RZ_ThreadRecMutex* reportLock);
    // Waits until the worker has sent everything queued; true at once on the calling thread.
    bool drain(int ms = 10000);
    std::vector<std::string> calls() const;
    void clearCalls();

    bool initResult = true;
    int32_t tradeAccountResult = 0;
    int64_t now = 0;           // getCurrentTime
    double volumeRatio = 1.0;  // the last setOrderVolumeRatio
    std::string resName;       // init's

    // ---- the interface ----
    void registerStrategy(const std::string& strategyId, const algo::StrategyStaticConf& conf) override;
    bool init(const std::map<std::string, std::string>& params, const std::string& res) override;
    void uninit() override;
    int32_t addTradeAccount(const algo::TradeAccount& account) override;
    int64_t getCurrentTime() override { return now; }
    void doNewOrder(const algo::OrderWrapperPtr& order) override;
    void doCancelOrder(const algo::OrderWrapperPtr& order) override;
    void doAmendOrder(const algo::OrderWrapperPtr& order, double price, double qty) override;
    void setOrderVolumeRatio(double ratio) override;
    void onEvent(const kiv::EventPtr& event) override;

  private:
    enum class Request { kNew, kCancel, kAmend };
    void record(const std::string& call);
    std::vector<Outcome> nextScript(Request request);
    void answer(Request request, const algo::OrderWrapperPtr& order, double price, double qty);
    void report(const Outcome& outcome, const algo::OrderWrapperPtr& order, double price, double qty);
    void work();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;                // mutex_
    std::deque<std::vector<Outcome>> scripts_;      // mutex_
    std::deque<std::function<void()>> queue_;       // mutex_
    bool busy_ = false;                             // mutex_
    bool stopping_ = false;                         // mutex_
    kiv::RZ_ThreadRecMutex* reportLock_ = nullptr;
    std::thread worker_;
};

}  // namespace order_test
