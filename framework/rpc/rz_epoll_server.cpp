/*
 * Binds listeners, screens accepted connections and hands each to the network thread chosen by its
 * descriptor; it also passes received contexts to the handler threads through one queue per
 * adapter. Adapters are bound first; waitForShutdown then starts the handlers, sizes the
 * connection tables, starts the network threads and stays in the accept loop. The shared signal is
 * stop_: requestStop sets it, wakes and joins the handlers, then wakes the accept loop, whose end
 * lets waitForShutdown join the network threads.
 */
#include "framework/rpc/rz_epoll_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>

#include "framework/log/rz_log_stream.h"
#include "framework/log/rz_roll_wrapper.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// A family other than AF_INET6 is read as IPv4. The buffer starts zeroed, so a failed conversion
// yields an empty text.
void addressText(const sockaddr_storage& address, std::string& text, uint16_t& port) {
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &a->sin_addr, buffer, sizeof buffer);
        port = ntohs(a->sin_port);
    }
    text = buffer;
}

void localAddress(int fd, std::string& text, uint16_t& port) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    // A failed lookup is reported as an empty address with port 0, not as an error; the accept
    // hook still runs with these values.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) < 0) {
        text.clear();
        port = 0;
        return;
    }
    addressText(local, text, port);
}

}  // namespace

// ---- server ----------------------------------------------------------------------------

RZ_EpollServer::PacketType RZ_EpollServer::takeAllParser(RZ_NetWorkBuffer& in,
                                                         std::vector<char>& out) {
    // Whatever has arrived becomes one packet, so boundaries between the peer's writes are not
    // kept.
    out = in.allAsBytes();
    in.clearBuffers();
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

RZ_EpollServer::PacketType RZ_EpollServer::acceptHeaderFilter(PacketType /*type*/,
                                                              std::vector<char>& /*header*/) {
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

// A threadCount of 0 becomes 1 and 40 becomes 15. The notifier is registered with the accept epoll
// so that requestStop can interrupt its wait.
RZ_EpollServer::RZ_EpollServer(unsigned int threadCount)
    : threadCount_(std::clamp(threadCount, 1u, kMaxThreads)) {
    epoller_.create(kEpollSize);
    notifier_.init(&epoller_);
    notifier_.add(static_cast<uint64_t>(notifier_.getfd()));
    for (unsigned int i = 0; i < threadCount_; ++i) netThreads_.push_back(new NetThread(this, i));
}

RZ_EpollServer::~RZ_EpollServer() {
    requestStop();
    // Does nothing if waitForShutdown has already joined the threads. They must have ended before
    // netThreads_ is cleared, since that can free the tables they work on.
    stopNetThreads();
    // The tables close the connections they still hold; the adapters close their listeners.
    netThreads_.clear();
    listeners_.clear();
    for (auto& adapter : adapters_) {
        adapter->getSocket().close();
        adapter->clearQueue();
    }
    adapters_.clear();
}

// The name is checked before the socket is opened, and the adapter is recorded only after opening
// succeeds, so a throw leaves the server's lists unchanged. Bind before waitForShutdown:
// createEpoll registers the listeners in one pass, and the accept loop reads listeners_ without a
// lock.
int RZ_EpollServer::bindAdapter(const BindAdapterPtr& adapter) {
    std::string name = adapter->getName();
    for (const auto& bound : adapters_) {
        if (bound->getName() == name) throw RZ_Exception("bind name '" + name + "' conflicts.");
    }
    openListener(adapter->getEndpoint(), adapter->getSocket());
    int fd = adapter->getSocket().getfd();
    listeners_[fd] = adapter;
    adapters_.push_back(adapter);
    return fd;
}

void RZ_EpollServer::openListener(const RZ_Endpoint& endpoint, RZ_Socket& socket) {
    bool stream = !endpoint.isUdp();
    socket.open(stream ? SOCK_STREAM : SOCK_DGRAM, endpoint.isIPv6() ? AF_INET6 : AF_INET);
    socket.bind(endpoint.getHost(), static_cast<uint16_t>(endpoint.getPort()));
    if (stream) {
        socket.listen(kListenBacklog);
        socket.setKeepAlive();
        socket.setTcpNoDelay();
        socket.setNoCloseWait();
    }
    socket.setblock(false);
}

RZ_EpollServer::NetThread* RZ_EpollServer::networkThreadFor(int fd) const {
    if (fd < 0) return nullptr;
    // The descriptor alone decides the thread: with 4 threads, descriptor 10 belongs to thread 2.
    // A context that carries only the fd therefore still leads back to the owner.
    return netThreads_[static_cast<unsigned int>(fd) % threadCount_].get();
}

// Takes one connection and screens it by address, then connection limit, then hook, before a
// Connection is created. Returns false for an unknown listener or when accept would block; a
// refused peer or another accept error returns true.
bool RZ_EpollServer::acceptConnection(int listenFd, int /*family*/) {
    auto found = listeners_.find(listenFd);
    if (found == listeners_.end()) return false;
    BindAdapter* adapter = found->second.get();
    // Not owned: every path below either closes it or hands it to the connection.
    RZ_Socket accepted;
    accepted.adopt(-1, false, adapter->getSocket().getDomain());
    sockaddr_storage peerAddress{};
    socklen_t peerLength = sizeof peerAddress;
    int fd = adapter->getSocket().accept(accepted, reinterpret_cast<sockaddr*>(&peerAddress),
                                         peerLength);
    if (fd < 0) return !RZ_Socket::isWouldBlock();
    std::string address;
    uint16_t port = 0;
    addressText(peerAddress, address, port);
    std::string peer = "accept [" + address + ":" + std::to_string(port) + "]";
    logDebug(peer + " [" + std::to_string(fd) + "] incomming");
    if (!adapter->isIpAllowed(address)) {
        logDebug(peer + " [" + std::to_string(fd) + "] not allowed");
        accepted.close();
        return true;
    }
    int limit = adapter->getMaxConnections();
    // The second test holds even if the adapter's limit is set higher: a limit of 5000000 still
    // stops at 4194303, the usable uid slots of one table.
    if (adapter->currentConnections() >= limit || adapter->currentConnections() >= kMaxSlots) {
        logError(peer + "[" + std::to_string(fd) + "] beyond max connection:" +
                 std::to_string(limit));
        accepted.close();
        return true;
    }
    if (const auto& hook = adapter->getAcceptHook()) {
        BindAdapter::AcceptInfo info;
        localAddress(fd, info.localAddress, info.localPort);
        info.peerAddress = address;
        info.peerPort = port;
        if (!hook(info)) {
            logDebug(peer + " [" + std::to_string(fd) + "] refused by accept hook");
            accepted.close();
            return true;
        }
    }
    // Must be non-blocking, because the network thread reads until the socket would block.
    accepted.setblock(false);
    accepted.setKeepAlive();
    accepted.setTcpNoDelay();
    accepted.setCloseWaitDefault();
    // Milliseconds to whole seconds, with a floor of 2: 3500 gives 3 and 500 gives 2.
    int timeoutSec = std::max(2, adapter->getEndpoint().getTimeout() / 1000);
    auto* connection = new Connection(adapter, listenFd, timeoutSec, fd, address, port);
    // Set before attaching, since from then on the connection belongs to its network thread.
    connection->setHeaderFilterLen(adapter->getHeaderLength());
    attachConnection(connection, fd, STREAM_CONNECTION);
    return true;
}

// Needs a descriptor that is not negative, as networkThreadFor returns null for those.
void RZ_EpollServer::attachConnection(Connection* connection, int fd, ConnectionKind kind) {
    NetThread* thread = networkThreadFor(fd);
    if (kind == STREAM_CONNECTION) {
        thread->addTcpConnection(connection);
    } else {
        thread->addDatagramConnection(connection);
    }
}

// The handlers start at most once. Adapters that handle on the network thread are skipped here and
// in stopHandlers, as their handles have no running thread.
void RZ_EpollServer::startHandlers() {
    RZ_ThreadMutex::Lock guard(handlersLock_);
    if (handlersStarted_) return;
    handlersStarted_ = true;
    for (auto& adapter : adapters_) {
        if (adapter->getHandleOnNetThread()) continue;
        for (auto& handle : adapter->getHandles()) {
            if (!handle->isAlive()) handle->start();
        }
    }
}

void RZ_EpollServer::stopHandlers() {
    RZ_ThreadMutex::Lock guard(handlersLock_);
    for (auto& adapter : adapters_) {
        if (adapter->getHandleOnNetThread()) continue;
        // Wakes handlers sleeping in waitOnQueue so that the joins below need not wait out their
        // timeout. This relies on stop_ being set already.
        adapter->wakeHandlers(0);
        // Joined whether or not still alive: a thread whose body has just returned is still
        // running its last steps.
        for (auto& handle : adapter->getHandles()) handle->getThreadControl().join();
    }
}

// Adds up the slots the adapters may need and gives every table the full sum, because descriptors
// may spread unevenly over the threads. Limits of 1000 and 500 plus one udp adapter give 1501
// slots per table. Udp listeners stay out of the accept epoll and go to the network threads
// instead.
void RZ_EpollServer::createEpoll() {
    uint64_t total = 0;
    for (auto& [fd, adapter] : listeners_) {
        if (adapter->getEndpoint().isUdp()) {
            total += 1;
            continue;
        }
        total += static_cast<uint64_t>(std::max(0, adapter->getMaxConnections()));
        epoller_.add(fd, static_cast<uint64_t>(fd), EPOLLIN);
    }
    if (total > static_cast<uint64_t>(kMaxSlots)) {
        logError("createEpoll connection num: " + std::to_string(total) + " >= " +
                 std::to_string(kMaxSlots + 1));
        total = kMaxSlots;
    }
    for (auto& thread : netThreads_) {
        thread->getTable().init(static_cast<uint32_t>(total), thread->getIndex() + 1, nowSec());
    }
    for (auto& thread : netThreads_) thread->attachDatagramListeners(listeners_);
}

void RZ_EpollServer::waitForShutdown() {
    startHandlers();
    // Comes before the threads start, so that none of them runs on a table without its size.
    createEpoll();
    for (auto& thread : netThreads_) thread->start();
    acceptLoop();
    stopNetThreads();
    // Handlers started after an early requestStop end by themselves; wait for them too.
    stopHandlers();
}

void RZ_EpollServer::acceptLoop() {
    while (!isStopping()) {
        // The timeout bounds how long a stop can go unnoticed to about 300 ms, even without a
        // wake-up.
        int count = epoller_.wait(300);
        if (isStopping()) break;
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = epoller_.get(i);
            // Caught per event, so one failing accept ends neither the loop nor the rest of the
            // batch. The notifier's own event matches no listener and is skipped.
            try {
                auto found = listeners_.find(static_cast<int>(RZ_Epoller::dataLow(event)));
                if (found == listeners_.end() || !RZ_Epoller::readable(event)) continue;
                bool ipv6 = found->second->getEndpoint().isIPv6();
                acceptConnection(found->first, ipv6 ? AF_INET6 : AF_INET);
            } catch (const std::exception& e) {
                logError(std::string("run exception:") + e.what());
            } catch (...) {
                logError("RZ_EpollServer::waitForShutdown unknown error");
            }
        }
    }
}

// Reached from waitForShutdown and from the destructor; the flag turns the second call into a
// no-op. It is a plain bool, so the two calls must not overlap.
void RZ_EpollServer::stopNetThreads() {
    if (netThreadsStopped_) return;
    netThreadsStopped_ = true;
    for (auto& thread : netThreads_) {
        thread->terminate();
        thread->getThreadControl().join();
    }
}

// Only the first caller does the work; a later one returns at once, perhaps before the handlers
// are joined. stop_ is set before they are woken, or a woken handler could find no reason to leave
// and wait again.
void RZ_EpollServer::requestStop() {
    if (stopRequested_.exchange(true)) return;
    stop_.store(true, std::memory_order_release);
    stopHandlers();
    notifier_.notify();
}

int64_t RZ_EpollServer::nowMs() const {
    return clock_ ? clock_() : RZ_Util::nowMs();
}

void RZ_EpollServer::setLogger(RollWrapperInterface* logger) {
    if (logger == nullptr) {
        logSink_ = nullptr;
        return;
    }
    // Keeps the bare pointer, so the logger must outlive its use here or be replaced by passing
    // null. log reads logSink_ without a lock; set it before the threads run.
    logSink_ = [logger](int level, const std::string& text) { logger->stream(level) << text; };
}

// Without a sink the line is dropped.
void RZ_EpollServer::log(int level, const std::string& text) const {
    if (logSink_) logSink_(level, "[KIV]" + text);
}

void RZ_EpollServer::logDebug(const std::string& text) const { log(kLogDebug, text); }
void RZ_EpollServer::logInfo(const std::string& text) const { log(kLogInfo, text); }
void RZ_EpollServer::logError(const std::string& text) const { log(kLogError, text); }
void RZ_EpollServer::logFramework(const std::string& text) const { log(kLogKiv, text); }

// ---- adapter ---------------------------------------------------------------------------

RZ_EpollServer::BindAdapter::BindAdapter(RZ_EpollServer* server)
    : server_(server), queue_(std::make_shared<DataQueue>()) {}

RZ_EpollServer::BindAdapter::~BindAdapter() = default;

void RZ_EpollServer::BindAdapter::setName(const std::string& name) {
    RZ_ThreadMutex::Lock guard(lock_);
    name_ = name;
}

std::string RZ_EpollServer::BindAdapter::getName() const {
    RZ_ThreadMutex::Lock guard(lock_);
    return name_;
}

void RZ_EpollServer::BindAdapter::setEndpoint(const std::string& text) {
    RZ_ThreadMutex::Lock guard(lock_);
    endpoint_.parse(text);
}

// Returns a copy made under the lock, so the caller's value does not change with a later
// setEndpoint.
RZ_Endpoint RZ_EpollServer::BindAdapter::getEndpoint() const {
    RZ_ThreadMutex::Lock guard(lock_);
    return endpoint_;
}

void RZ_EpollServer::BindAdapter::setAllow(const std::vector<std::string>& patterns) {
    RZ_ThreadMutex::Lock guard(lock_);
    allow_ = patterns;
}

void RZ_EpollServer::BindAdapter::setDeny(const std::vector<std::string>& patterns) {
    RZ_ThreadMutex::Lock guard(lock_);
    deny_ = patterns;
}

void RZ_EpollServer::BindAdapter::setOrder(int order) {
    RZ_ThreadMutex::Lock guard(lock_);
    order_ = order;
}

// An address matching both lists passes with order 0 and is refused with any other order. One
// matching neither passes only if the allow list is empty, so a deny list alone blocks just what
// it matches.
bool RZ_EpollServer::BindAdapter::isIpAllowed(const std::string& address) const {
    RZ_ThreadMutex::Lock guard(lock_);
    bool allowed = RZ_Util::matchIpPattern(address, allow_);
    bool denied = RZ_Util::matchIpPattern(address, deny_);
    if (order_ == 0) {
        if (allowed) return true;
        if (denied) return false;
    } else {
        if (denied) return false;
        if (allowed) return true;
    }
    return allow_.empty();
}

// Takes no lock, and the getters hand out references to these members, so call it before
// connections are served.
void RZ_EpollServer::BindAdapter::setProtocol(PacketParser parser, int headerLength,
                                              HeaderFilter filter) {
    parser_ = std::move(parser);
    headerFilter_ = std::move(filter);
    headerLength_ = headerLength;
}

void RZ_EpollServer::BindAdapter::enqueue(const RecvContextPtr& context) {
    if (handleOnNetThread_ && !handles_.empty()) {
        // Always called on the thread that owns the descriptor.
        if (NetThread* thread = server_->networkThreadFor(context->fd)) {
            thread->deferToHandler(context);
            return;
        }
    }
    // Counted before the push, so that a handler popping at once cannot bring the size below zero.
    queueSize_.fetch_add(1, std::memory_order_acq_rel);
    queue_->queue.push_back(context);
    // Notifying under the monitor closes a gap: a handler that has just found the queue empty
    // holds this lock until it is waiting, so it cannot miss the signal.
    RZ_ThreadLock::Lock guard(queue_->monitor);
    queue_->monitor.notify();
}

// All handlers of the adapter share one queue, hence the unused index. The size falls only when a
// context was really taken.
bool RZ_EpollServer::BindAdapter::popRecvQueue(size_t /*handleIndex*/, RecvContextPtr& context) {
    if (!queue_->queue.pop_front(context, 0, false)) return false;
    queueSize_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

// Returning does not promise a context: the wait may have timed out, or another handler may have
// been faster. The caller has to pop and check.
void RZ_EpollServer::BindAdapter::waitOnQueue(size_t /*handleIndex*/, int ms) {
    RZ_ThreadLock::Lock guard(queue_->monitor);
    // A context queued between the caller's emptiness test and this lock is not waited for.
    if (!queue_->queue.empty() || server_->isStopping()) return;
    queue_->monitor.timedWait(ms);
}

// Empties through popRecvQueue so that queueSize_ stays in step.
void RZ_EpollServer::BindAdapter::clearQueue() {
    RecvContextPtr context;
    while (popRecvQueue(0, context)) context.reset();
}

// Wakes every handler of the adapter, whatever the index. Taking the monitor means a handler
// either sees stop_ before it waits or is already waiting and gets this signal.
void RZ_EpollServer::BindAdapter::wakeHandlers(size_t /*handleIndex*/) {
    RZ_ThreadLock::Lock guard(queue_->monitor);
    queue_->monitor.notifyAll();
}

}  // namespace kiv
