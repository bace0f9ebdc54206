#pragma once
// A client network thread: takes calls from the calling threads' rings, drives the connections
// of its object proxies on epoll readiness (edge-triggered), expires calls and reconnects.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/net/rz_epoller.h"
#include "framework/rpc/object_proxy.h"
#include "framework/rpc/servant_proxy.h"
#include "framework/rpc/transceiver.h"

namespace kiv {

class Communicator;

// Single-producer single-consumer ring of calls from one calling thread to one network thread.
// Holds at most `capacity` calls; the slot array has one spare slot to tell full from empty.
class RequestRing {
  public:
    explicit RequestRing(size_t capacity);
    bool push_back(ReqMessage* message);
    bool pop_front(ReqMessage*& message);
    bool empty() const;
    size_t capacity() const { return slots_.size() - 1; }

    // Set by the calling thread when it ends; the network thread frees the ring once drained.
    std::atomic<bool> ownerGone{false};
    std::atomic<bool> registered{false};

  private:
    std::vector<ReqMessage*> slots_;
    std::atomic<size_t> write_{0};
    std::atomic<size_t> read_{0};
};

class CommunicatorEpoll {
  public:
    static constexpr size_t kDrainPerPass = 1000;

    CommunicatorEpoll(Communicator* communicator, size_t sequence);
    ~CommunicatorEpoll();

    void start();
    void run();
    // Stops the loop (any thread); join() waits for it.
    void terminate();
    void join();
    // Fails every call in rings, waiting queues and managers (after join).
    void failAll(const std::string& text);

    // A calling thread queued into `ring` (or found it full).
    void notify(size_t sequence, RequestRing* ring);
    // A calling thread ended (its rings carry the owner-gone flag).
    void signalSeq(size_t sequence);
    // For a caller about to wait for its reply: when the network thread is idle in its wait,
    // routes what the rings hold right here, as that thread (its loop lock held, its thread
    // data borrowed), which spares a wake-up of the network thread; otherwise as notify.
    void routeOrNotify(size_t sequence, RequestRing* ring);
    // A synchronous caller's wait for its call. When no other caller waits on this thread, the
    // caller waits on this thread's epoll set itself and handles what it reports as this thread
    // would (loop lock held, thread data borrowed), so its reply wakes it directly rather than
    // waking this thread, which then wakes the caller. Both wait on the same set; the kernel
    // wakes the latest waiter first, and a report this thread takes meanwhile is handled here
    // as usual, after which this thread keeps off the set until the claim is released. It is
    // taken before the call is routed, so the reply cannot reach this thread first. Without the
    // claim the caller sleeps on its monitor.
    class PollClaim {
      public:
        PollClaim(CommunicatorEpoll* epoll, ReqMonitor& monitor);
        ~PollClaim();
        PollClaim(const PollClaim&) = delete;
        PollClaim& operator=(const PollClaim&) = delete;
        // Returns once the call is finished.
        void await();

      private:
        void release();

        CommunicatorEpoll* epoll_;
        ReqMonitor& monitor_;
        bool held_ = false;
        bool counted_ = true;  // in syncWaiters_
    };
    // A finish from another thread for the polling caller's monitor: makes its wait return.
    void wakePoller();
    static bool pollsOnThisThread(const ReqMonitor* monitor);

    ObjectProxy* getObjectProxy(const std::string& name, const std::string& setName);
    ObjectProxyFactory& objectProxyFactory() { return factory_; }

    void addFd(int fd, EpollTag* tag, uint32_t events);
    void modFd(int fd, EpollTag* tag, uint32_t events);
    void delFd(int fd, EpollTag* tag, uint32_t events);
    void scheduleReconnect(int64_t dueMs, Transceiver* transceiver);
    void cancelReconnect(Transceiver* transceiver);
    void pushAsyncResult(ReqMessage* message);

    void handle(EpollTag* tag, uint32_t events);
    void handleInputImp(Transceiver* transceiver);
    void handleOutputImp(Transceiver* transceiver);
    void doReconnects();
    void reportStats();

    size_t sequence() const { return sequence_; }
    size_t sendQueueLimit() const { return sendQueueLimit_; }
    int64_t timeoutCheckInterval() const { return timeoutInterval_; }
    Communicator* communicator() const { return communicator_; }
    bool onThisThread() const { return std::this_thread::get_id() == threadId_.load(); }

  private:
    static constexpr int kPollerEvents = 64;
    // Only a back-stop: a finish from elsewhere signals the poller's notifier.
    static constexpr int kPollerWaitMs = 100;
    // How long the loop stays off the set before it looks again whether a caller still polls.
    static constexpr int kLoopParkMs = 1;

    bool becomePoller(ReqMonitor& monitor);
    void pollUntilFinished(ReqMonitor& monitor);
    void leavePolling();
    // The loop keeps off the set while a caller polls it, so the caller's reply wakes the caller.
    void waitWhileCallerPolls();
    // A call queued while the loop keeps off the set and no caller polls: the loop returns to it.
    void resumeParkedLoop();
    // A synchronous caller about to sleep on its monitor: a loop parked with no poller left
    // returns to the set, which the reply comes through.
    void resumeLoopForSleeper();
    void resumeLoop();
    void handleEvents(const epoll_event* events, int count);
    // Time-outs, statistics and reconnects, each when due.
    void runDueSteps();
    void logPassException(const char* text);
    // Checks the pending error of a connecting socket; false when the connect failed.
    bool finishConnecting(Transceiver* transceiver, const char* side);
    void drainRings();
    void adoptPendingRings();
    // Gives the loop a calling thread's ring on its first call.
    void handOver(RequestRing* ring);

    Communicator* communicator_;
    size_t sequence_;
    std::atomic<bool> stop_{false};
    RZ_Epoller epoller_;  // declared before the notifiers registered in it
    EpollTag stopTag_;
    EpollTag ringTag_;
    RZ_Epoller::Notifier stopNotifier_;
    RZ_Epoller::Notifier ringNotifier_;
    int64_t nextTimeoutCheck_ = 0;
    int64_t nextStatTime_ = 0;
    ObjectProxyFactory factory_;
    size_t sendQueueLimit_ = 100000;
    int64_t timeoutInterval_ = 100;
    std::multimap<int64_t, Transceiver*> reconnects_;
    std::mutex pendingMutex_;
    std::vector<RequestRing*> pendingRings_;
    std::vector<RequestRing*> rings_;  // network thread only
    // Held by the network thread except while it waits for events; a caller holding it may
    // route calls in its place.
    std::mutex loopMutex_;
    ServantProxyThreadData* netThreadData_ = nullptr;  // set before start returns
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    EpollTag pollerTag_;
    RZ_Epoller::Notifier pollerNotifier_;
    std::atomic<bool> pollerActive_{false};  // polling_, for readers without the lock
    std::mutex pollerMutex_;
    std::condition_variable pollerLeft_;  // for join; also signalled by terminate
    bool polling_ = false;  // pollerMutex_
    std::atomic<int> loopResume_{0};  // futex word of the parked loop; advanced to call it back
    std::atomic<bool> loopParked_{false};
    std::atomic<int> syncWaiters_{0};  // synchronous callers between routing and their wake-up
};

}  // namespace kiv
