#include "framework/rpc/communicator_epoll.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/futex_word.h"

namespace kiv {

RequestRing::RequestRing(size_t capacity) : slots_(capacity + 1, nullptr) {}

bool RequestRing::push_back(ReqMessage* message) {
    size_t write = write_.load(std::memory_order_relaxed);
    size_t next = write + 1 == slots_.size() ? 0 : write + 1;
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[write] = message;
    write_.store(next, std::memory_order_release);
    return true;
}

bool RequestRing::pop_front(ReqMessage*& message) {
    size_t read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) return false;
    message = slots_[read];
    read_.store(read + 1 == slots_.size() ? 0 : read + 1, std::memory_order_release);
    return true;
}

bool RequestRing::empty() const {
    return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
}

CommunicatorEpoll::CommunicatorEpoll(Communicator* communicator, size_t sequence)
    : communicator_(communicator), sequence_(sequence), factory_(this) {
    if (!epoller_.create(1024)) throw KivException("epoll create error", errno);
    stopTag_.kind = EpollTag::STOP;
    ringTag_.kind = EpollTag::RING;
    pollerTag_.kind = EpollTag::POLLER;
    if (!stopNotifier_.init(&epoller_) || !ringNotifier_.init(&epoller_) ||
        !pollerNotifier_.init(&epoller_)) {
        throw KivException("epoll notifier create error", errno);
    }
    stopNotifier_.add(reinterpret_cast<uint64_t>(&stopTag_));
    ringNotifier_.add(reinterpret_cast<uint64_t>(&ringTag_));
    pollerNotifier_.add(reinterpret_cast<uint64_t>(&pollerTag_));
    int64_t limit = Communicator::parseInt(communicator->getProperty("nosendqueuelimit", "100000"));
    sendQueueLimit_ = limit < 1000 ? 1000 : static_cast<size_t>(limit);
    int64_t interval = Communicator::parseInt(communicator->getProperty("timeoutcheckinterval", "100"));
    timeoutInterval_ = interval < 1 ? 1 : interval;
}

CommunicatorEpoll::~CommunicatorEpoll() {
    join();
    failAll(Communicator::kTerminatedText);
    for (RequestRing* ring : rings_) delete ring;
    rings_.clear();
}

void CommunicatorEpoll::start() {
    // The thread holds its calling-thread data before start returns, so a full sequence pool
    // later can never keep a network thread from marking itself.
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, &ready] {
        try {
            auto* data = ServantProxyThreadData::getData();
            data->onNetThread = true;
            data->netThreadSeq = static_cast<int64_t>(sequence_);
            netThreadData_ = data;
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[CommunicatorEpoll::start " << e.what() << "]" << std::endl;
        }
        ready.set_value();
        run();
    });
    started.wait();
}

void CommunicatorEpoll::terminate() {
    stop_.store(true);
    stopNotifier_.notify();
    std::lock_guard<std::mutex> lock(pollerMutex_);
    pollerLeft_.notify_all();
    resumeLoop();  // a loop keeping off the set while a caller polls
}

void CommunicatorEpoll::join() {
    if (thread_.joinable()) thread_.join();
    // A caller still polling sees the stop flag once its wait returns; this thread no longer
    // waits on the set, so the notifier reaches that caller.
    std::unique_lock<std::mutex> lock(pollerMutex_);
    if (polling_) pollerNotifier_.notify();
    pollerLeft_.wait(lock, [this] { return !polling_; });
}

void CommunicatorEpoll::handOver(RequestRing* ring) {
    // A ring is handed over once; after that the shared notifier wakes the loop, which drains
    // every ring it holds.
    if (!ring->registered.exchange(true)) {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pendingRings_.push_back(ring);
    }
}

void CommunicatorEpoll::notify(size_t /*sequence*/, RequestRing* ring) {
    handOver(ring);
    ringNotifier_.notify();
    resumeParkedLoop();
}

void CommunicatorEpoll::resumeParkedLoop() {
    // A polling caller takes the ring's wake-up itself.
    if (loopParked_.load() && !pollerActive_.load()) resumeLoop();
}

void CommunicatorEpoll::routeOrNotify(size_t sequence, RequestRing* ring) {
    handOver(ring);
    std::unique_lock<std::mutex> loop(loopMutex_, std::try_to_lock);
    if (!loop.owns_lock() || netThreadData_ == nullptr || stop_.load()) {
        if (loop.owns_lock()) loop.unlock();
        notify(sequence, ring);
        return;
    }
    ServantProxyThreadData::Borrow asNetThread(netThreadData_);
    drainRings();
}

void CommunicatorEpoll::signalSeq(size_t /*sequence*/) {
    ringNotifier_.notify();
    resumeParkedLoop();
}

namespace {
thread_local const ReqMonitor* tlsPollingMonitor = nullptr;
}  // namespace

bool CommunicatorEpoll::pollsOnThisThread(const ReqMonitor* monitor) {
    return tlsPollingMonitor == monitor;
}

CommunicatorEpoll::PollClaim::PollClaim(CommunicatorEpoll* epoll, ReqMonitor& monitor)
    : epoll_(epoll), monitor_(monitor) {
    // Only a caller that waits alone polls: with others waiting, the replies it would hand on
    // are better handed on by the loop, and claims would change hands on every call.
    bool alone = epoll->syncWaiters_.fetch_add(1) == 0;
    held_ = alone && epoll->becomePoller(monitor);
}

CommunicatorEpoll::PollClaim::~PollClaim() { release(); }

void CommunicatorEpoll::PollClaim::release() {
    if (held_) {
        held_ = false;
        epoll_->leavePolling();
    }
    if (counted_) {
        counted_ = false;
        epoll_->syncWaiters_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void CommunicatorEpoll::PollClaim::await() {
    if (held_) {
        epoll_->pollUntilFinished(monitor_);
        // Left before sleeping: a stopping loop waits for its poller before failing the calls.
        release();
    } else {
        epoll_->resumeLoopForSleeper();
    }
    monitor_.wait();  // at once unless polling stopped first
    release();
}

bool CommunicatorEpoll::becomePoller(ReqMonitor& monitor) {
    if (pollerActive_.load(std::memory_order_relaxed) || netThreadData_ == nullptr) return false;
    std::lock_guard<std::mutex> lock(pollerMutex_);
    if (polling_ || stop_.load()) return false;
    polling_ = true;
    pollerActive_.store(true, std::memory_order_relaxed);
    monitor.poller = this;
    tlsPollingMonitor = &monitor;
    return true;
}

void CommunicatorEpoll::pollUntilFinished(ReqMonitor& monitor) {
    epoll_event events[kPollerEvents];
    for (;;) {
        int seen = monitor.state.load(std::memory_order_acquire);
        if (seen == ReqMonitor::kFinished || stop_.load()) return;
        // kPolling published before the wait: a finish from elsewhere then signals the notifier.
        if (seen == ReqMonitor::kPending &&
            !monitor.state.compare_exchange_weak(seen, ReqMonitor::kPolling, std::memory_order_acq_rel)) {
            continue;
        }
        int count = epoller_.waitInto(events, kPollerEvents, kPollerWaitMs);
        std::lock_guard<std::mutex> loop(loopMutex_);
        if (stop_.load()) {
            stopNotifier_.notify();  // the loop's, should this wait have taken it
            return;
        }
        ServantProxyThreadData::Borrow asNetThread(netThreadData_);
        try {
            if (count > 0) handleEvents(events, count);
            runDueSteps();
        } catch (const std::exception& e) {
            logPassException(e.what());
        } catch (...) {
            logPassException(nullptr);
        }
    }
}

void CommunicatorEpoll::leavePolling() {
    tlsPollingMonitor = nullptr;
    std::lock_guard<std::mutex> lock(pollerMutex_);
    polling_ = false;
    pollerActive_.store(false);
    pollerLeft_.notify_all();  // a join waiting for the poller
    // Another synchronous caller sleeps on its monitor: its reply needs the loop on the set now.
    if (syncWaiters_.load() > 1) resumeLoop();
}

void CommunicatorEpoll::resumeLoopForSleeper() {
    // This caller is counted before it looks, and a leaving poller clears the flag before it
    // counts: one of the two sees the other and calls the loop back.
    if (!pollerActive_.load()) resumeLoop();
}

void CommunicatorEpoll::resumeLoop() {
    loopResume_.fetch_add(1);
    if (loopParked_.load()) futexWakeOne(loopResume_);
}

void CommunicatorEpoll::wakePoller() { pollerNotifier_.notify(); }

void CommunicatorEpoll::waitWhileCallerPolls() {
    // Waiting on the set beside the caller would let this thread take the events meant for the
    // caller; the caller runs the due steps meanwhile. A caller leaving does not call this thread
    // back: most callers call again at once and poll again, and a wake-up per call would have
    // this thread race them to the set. It looks again after a short while instead; a call
    // queued with no caller polling calls it back at once. No lock here: callers take
    // pollerMutex_ on every call, and a loop looking every millisecond would contend with them.
    while (pollerActive_.load() && !stop_.load()) {
        const int seen = loopResume_.load();
        loopParked_.store(true);
        if (pollerActive_.load() && !stop_.load()) futexWaitMs(loopResume_, seen, kLoopParkMs);
        loopParked_.store(false);
    }
}

ObjectProxy* CommunicatorEpoll::getObjectProxy(const std::string& name, const std::string& setName) {
    return factory_.getObjectProxy(name, setName);
}

void CommunicatorEpoll::addFd(int fd, EpollTag* tag, uint32_t events) {
    epoller_.add(fd, reinterpret_cast<uint64_t>(tag), events);
}
void CommunicatorEpoll::modFd(int fd, EpollTag* tag, uint32_t events) {
    epoller_.mod(fd, reinterpret_cast<uint64_t>(tag), events);
}
void CommunicatorEpoll::delFd(int fd, EpollTag* tag, uint32_t events) {
    epoller_.del(fd, reinterpret_cast<uint64_t>(tag), events);
}

void CommunicatorEpoll::scheduleReconnect(int64_t dueMs, Transceiver* transceiver) {
    for (const auto& entry : reconnects_) {
        if (entry.second == transceiver) return;
    }
    reconnects_.emplace(dueMs, transceiver);
}

void CommunicatorEpoll::cancelReconnect(Transceiver* transceiver) {
    for (auto it = reconnects_.begin(); it != reconnects_.end();) {
        it = it->second == transceiver ? reconnects_.erase(it) : std::next(it);
    }
}

void CommunicatorEpoll::doReconnects() {
    int64_t now = rpcNowMs();
    std::vector<Transceiver*> done;
    while (!reconnects_.empty() && reconnects_.begin()->first <= now) {
        Transceiver* transceiver = reconnects_.begin()->second;
        reconnects_.erase(reconnects_.begin());
        if (std::find(done.begin(), done.end(), transceiver) != done.end()) continue;
        done.push_back(transceiver);
        try {
            transceiver->connect();
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[CommunicatorEpoll::doReconnects " << transceiver->dialledDesc()
                                << ", ex:" << e.what() << "]" << std::endl;
        }
    }
}

void CommunicatorEpoll::pushAsyncResult(ReqMessage* message) {
    communicator_->dispatchAsyncResult(message);
}

void CommunicatorEpoll::reportStats() {
    int64_t now = rpcNowMs() / 1000;
    if (now < nextStatTime_) return;
    nextStatTime_ = now + 10;
    auto table = std::make_unique<StatMicMsg>();
    for (ObjectProxy* op : factory_.all()) {
        for (AdapterProxy* adapter : op->endpointManager().all()) adapter->mergeStat(*table);
    }
    StatReport* report = communicator_->statReportRaw();
    if (report != nullptr && !table->empty()) report->report(sequence_, std::move(table));
    if (sequence_ == 0) communicator_->reportAsyncQueueSize();
}

void CommunicatorEpoll::run() {
    threadId_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> loop(loopMutex_);
    while (!stop_.load()) {
        try {
            if (loop.owns_lock()) loop.unlock();
            waitWhileCallerPolls();
            int count = epoller_.wait(100);
            loop.lock();
            if (stop_.load()) break;
            if (count > 0) handleEvents(&epoller_.get(0), count);
            runDueSteps();
        } catch (const std::exception& e) {
            logPassException(e.what());
        } catch (...) {
            logPassException(nullptr);
        }
    }
}

void CommunicatorEpoll::runDueSteps() {
    int64_t now = rpcNowMs();
    if (now >= nextTimeoutCheck_) {
        nextTimeoutCheck_ = now + timeoutInterval_;
        for (ObjectProxy* op : factory_.all()) op->doTimeout();
    }
    reportStats();
    doReconnects();
}

void CommunicatorEpoll::logPassException(const char* text) {
    if (text != nullptr) {
        KIV_FLOG(kLogError) << "[CommunicatorEpoll:run exception:" << text << "]" << std::endl;
    } else {
        KIV_FLOG(kLogError) << "[CommunicatorEpoll:run exception.]" << std::endl;
    }
}

void CommunicatorEpoll::handleEvents(const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
        auto* tag = reinterpret_cast<EpollTag*>(RZ_Epoller::data(events[i]));
        if (tag != nullptr) handle(tag, events[i].events);
    }
}

void CommunicatorEpoll::adoptPendingRings() {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    rings_.insert(rings_.end(), pendingRings_.begin(), pendingRings_.end());
    pendingRings_.clear();
}

void CommunicatorEpoll::drainRings() {
    adoptPendingRings();
    bool more = false;
    for (size_t r = 0; r < rings_.size();) {
        RequestRing* ring = rings_[r];
        size_t handled = 0;
        ReqMessage* message = nullptr;
        while (ring->pop_front(message)) {
            if (message->type == ReqMessage::THREAD_EXIT) {
                message->decRef();
                continue;
            }
            try {
                message->objectProxy->invoke(message);
            } catch (const std::exception& e) {
                // The call must still end: it fails with the text of the fault.
                KIV_FLOG(kLogError) << "CommunicatorEpoll::handle exp:" << e.what()
                                    << " ,line:" << __LINE__ << std::endl;
                message->fail(e.what());
                message->objectProxy->completeCall(message);
            } catch (...) {
                KIV_FLOG(kLogError) << "CommunicatorEpoll::handle|" << __LINE__ << std::endl;
                message->fail("unknown exception");
                message->objectProxy->completeCall(message);
            }
            if (++handled > kDrainPerPass) {
                more = true;
                break;
            }
        }
        // The owner ended and nothing is left: the ring goes.
        if (!more && ring->ownerGone.load(std::memory_order_acquire) && ring->empty()) {
            delete ring;
            rings_[r] = rings_.back();
            rings_.pop_back();
            continue;
        }
        ++r;
    }
    if (more) ringNotifier_.notify();
}

bool CommunicatorEpoll::finishConnecting(Transceiver* transceiver, const char* side) {
    if (!transceiver->isConnecting()) return true;
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(transceiver->getfd(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) {
        AdapterProxy* adapter = transceiver->adapter();
        transceiver->close();
        adapter->addConnExc(true);
        char buffer[256];
        KIV_FLOG(kLogError) << "[CommunicatorEpoll::" << side << "] connect error "
                            << transceiver->endpoint().desc() << ","
                            << adapter->objectProxy()->name()
                            << ",_connExcCnt=" << adapter->connExcCount() << ","
                            << strerror_r(err, buffer, sizeof buffer) << std::endl;
        return false;
    }
    transceiver->setConnected();
    return true;
}

void CommunicatorEpoll::handleInputImp(Transceiver* transceiver) {
    if (!finishConnecting(transceiver, "handleInputImp")) return;
    transceiver->doResponse();
}

void CommunicatorEpoll::handleOutputImp(Transceiver* transceiver) {
    if (!finishConnecting(transceiver, "handleOutputImp")) return;
    transceiver->doRequest();
}

void CommunicatorEpoll::handle(EpollTag* tag, uint32_t events) {
    switch (tag->kind) {
        case EpollTag::STOP:
            // Meant for the loop: a polling caller that took it stops polling and passes it on.
            if (!onThisThread()) stopNotifier_.notify();
            return;
        case EpollTag::POLLER:
            // Meant for the polling caller: the loop passes it on and keeps off the set until
            // the caller leaves, so the caller is the one to take it.
            if (onThisThread() && pollerActive_.load(std::memory_order_relaxed)) pollerNotifier_.notify();
            return;
        case EpollTag::RING:
            drainRings();
            return;
        case EpollTag::CONNECTION:
            break;
        default:
            return;
    }
    auto* transceiver = static_cast<Transceiver*>(tag->object);
    if (!transceiver->isValid()) return;
    bool errorOrHangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
    // A refused connect reports IN|OUT|ERR|HUP: the pending error decides, so the endpoint is
    // marked. On a connected socket a reply that came before the reset is read first.
    if (transceiver->isConnecting()) {
        finishConnecting(transceiver, "handleInputImp");
        if (!transceiver->isValid()) return;
    }
    try {
        if ((events & EPOLLIN) != 0 || errorOrHangUp) {
            transceiver->noteReport(events);
            handleInputImp(transceiver);
        }
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "CommunicatorEpoll::handle exp:" << e.what() << " ,line:" << __LINE__
                            << std::endl;
    }
    if (errorOrHangUp) {
        transceiver->close();
        return;
    }
    try {
        if ((events & EPOLLOUT) != 0 && transceiver->isValid()) handleOutputImp(transceiver);
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "CommunicatorEpoll::handle exp:" << e.what() << " ,line:" << __LINE__
                            << std::endl;
    }
}

void CommunicatorEpoll::failAll(const std::string& text) {
    adoptPendingRings();
    for (RequestRing* ring : rings_) {
        ReqMessage* message = nullptr;
        while (ring->pop_front(message)) {
            if (message->type == ReqMessage::THREAD_EXIT) {
                message->decRef();
                continue;
            }
            message->fail(text);
            message->objectProxy->completeCall(message);
        }
    }
    for (ObjectProxy* op : factory_.all()) {
        op->failAll(text);
        for (AdapterProxy* adapter : op->endpointManager().all()) adapter->transceiver()->close();
    }
}

}  // namespace kiv
