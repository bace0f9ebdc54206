// Network threads of the epoll server and their connection tables.

#include <exception>

#include "framework/rpc/rz_epoll_server.h"

namespace kiv {

namespace {

// Connections are edge-triggered: a level-triggered writable socket would wake the loop forever.
// So a connection is read until it would block (or to a short read when the report carried no
// end of stream, which EPOLLRDHUP tells), and a peer that stops reading (no writable edge ever
// comes) is watched by the periodic pass instead of by write events.
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;

}  // namespace

// ---- connection table ------------------------------------------------------------------

RZ_EpollServer::ConnectionTable::~ConnectionTable() {
    // The table owns its connections: those still held at the end are closed and freed here,
    // without a close notice to the handlers.
    for (auto& slot : slots_) {
        if (slot.connection == nullptr) continue;
        slot.connection->close();
        delete slot.connection;
        slot.connection = nullptr;
    }
}

// Slot 0 stays unused, so a uid with zero slot bits never names a connection; hence `size` + 1
// entries for slots 1 to `size`. Call it while the table holds no connections, since clearing the
// slots does not delete what they point to.
void RZ_EpollServer::ConnectionTable::init(uint32_t size, uint32_t threadNumber, int64_t nowSec) {
    RZ_ThreadMutex::Lock guard(mutex_);
    lastCheck_ = nowSec;
    size_ = size;
    slots_.clear();
    slots_.resize(static_cast<size_t>(size) + 1);
    for (auto& slot : slots_) slot.expiry = expiries_.end();
    expiries_.clear();
    for (auto& slot : slots_) slot.expiry = expiries_.end();
    // The 32-bit shift keeps the low 10 bits of seconds * 16 + thread number and places them at
    // the top. With 100 seconds and thread 2 the sum is 1602, of which 1602 - 1024 = 578 remains,
    // so the magic is 578 << 22.
    magic_ = ((static_cast<uint32_t>(nowSec) << 4) + threadNumber) << 22;
    free_.clear();
    for (uint32_t i = 1; i <= size; ++i) free_.push_back(i);
}

uint32_t RZ_EpollServer::ConnectionTable::allocateUid() {
    RZ_ThreadMutex::Lock guard(mutex_);
    // Accept keeps the connection count below the slots; an empty list means a logic fault.
    if (free_.empty()) throw RZ_Exception("[ConnectionTable::allocateUid] no free slot");
    // Slots are taken from the front and given back at the end, so a freed slot is reused as late
    // as possible. The slot number must stay below 1 << 22, or it would run into the magic bits.
    uint32_t slot = free_.front();
    free_.pop_front();
    return slot | magic_;
}

// The connection must already carry its uid from allocateUid(). The expiry is kept twice, in the
// connection and as the map key, and the two must stay equal because refresh() compares against
// the connection's copy.
void RZ_EpollServer::ConnectionTable::add(Connection* connection, int64_t expiry) {
    RZ_ThreadMutex::Lock guard(mutex_);
    uint32_t slot = connection->getId() & kUidSlotMask;
    connection->setRecordedExpiry(expiry);
    slots_[slot].connection = connection;
    // The stored iterator lets this exact entry be erased later, even when several connections
    // share one expiry second.
    slots_[slot].expiry = expiries_.emplace(expiry, slot);
}

void RZ_EpollServer::ConnectionTable::refresh(uint32_t uid, int64_t expiry) {
    RZ_ThreadMutex::Lock guard(mutex_);
    uint32_t slot = uid & kUidSlotMask;
    if ((uid & kUidMagicMask) != magic_ || slot == 0 || slot > size_) return;
    Slot& entry = slots_[slot];
    // An expiry moves forward only, and several events within one second touch the map once: with
    // a timeout of 60, the first event at second 1000 records 1060, and the next one finds 1060 <=
    // 1060 and returns.
    if (entry.connection == nullptr || expiry <= entry.connection->getRecordedExpiry()) return;
    entry.connection->setRecordedExpiry(expiry);
    expiries_.erase(entry.expiry);
    entry.expiry = expiries_.emplace(expiry, slot);
}

// Runs its scan at most once per second. The map is sorted by expiry, so the scan ends at the
// first entry that lies in the future.
void RZ_EpollServer::ConnectionTable::checkTimeouts(int64_t nowSec) {
    if (nowSec - lastCheck_ < 1) return;
    lastCheck_ = nowSec;
    RZ_ThreadMutex::Lock guard(mutex_);
    auto it = expiries_.begin();
    while (it != expiries_.end() && it->first <= nowSec) {
        uint32_t slot = it->second;
        // Step on before the entry is erased below, which would invalidate the iterator.
        ++it;
        Connection* connection = slots_[slot].connection;
        // Datagram connections do not time out; their entries simply stay in the map.
        if (connection == nullptr || connection->isDatagram()) continue;
        if (connection->isBusy()) {
            // A job runs for it: it lives on as if it had just been active.
            int64_t expiry = nowSec + connection->getTimeout();
            connection->setRecordedExpiry(expiry);
            expiries_.erase(slots_[slot].expiry);
            slots_[slot].expiry = expiries_.emplace(expiry, slot);
            continue;
        }
        // With false, closeConnection() leaves the table alone, because this loop already holds
        // the mutex and removes the entry itself. The connection object must survive that call, as
        // its id is read on the next line.
        owner_->closeConnection(connection, false, CLOSE_BY_TIMEOUT);
        removeLocked(connection->getId());
    }
}

void RZ_EpollServer::ConnectionTable::remove(uint32_t uid) {
    RZ_ThreadMutex::Lock guard(mutex_);
    removeLocked(uid);
}

// The caller holds mutex_. An empty slot is left alone, so removing a connection twice in a row
// cannot put its slot into the free list twice.
void RZ_EpollServer::ConnectionTable::removeLocked(uint32_t uid) {
    uint32_t slot = uid & kUidSlotMask;
    if (slot == 0 || slot > size_ || slots_[slot].connection == nullptr) return;
    expiries_.erase(slots_[slot].expiry);
    slots_[slot].expiry = expiries_.end();
    delete slots_[slot].connection;
    slots_[slot].connection = nullptr;
    free_.push_back(slot);
}

// Gives nullptr for a uid with another magic, a slot out of range or an empty slot. The lock
// covers the lookup, not the later use of the pointer, which ends with the connection's removal.
RZ_EpollServer::Connection* RZ_EpollServer::ConnectionTable::get(uint32_t uid) const {
    // Locked too: accept adds connections from its own thread while this one looks them up.
    RZ_ThreadMutex::Lock guard(mutex_);
    uint32_t slot = uid & kUidSlotMask;
    if ((uid & kUidMagicMask) != magic_ || slot == 0 || slot > size_) return nullptr;
    return slots_[slot].connection;
}

size_t RZ_EpollServer::ConnectionTable::freeCount() const {
    RZ_ThreadMutex::Lock guard(mutex_);
    return free_.size();
}

// ---- network thread --------------------------------------------------------------------

RZ_EpollServer::NetThread::NetThread(RZ_EpollServer* server, unsigned int index)
    : server_(server), index_(index), table_(this) {
    epoller_.create(kEpollSize);
    notifier_.init(&epoller_);
    notifier_.add(static_cast<uint64_t>(notifier_.getfd()));
}

RZ_EpollServer::NetThread::~NetThread() {
    notifier_.release();
}

// False before the thread has started, so work handed over that early goes through the queue.
bool RZ_EpollServer::NetThread::onOwnThread() const {
    return isAlive() && RZ_Thread::currentThreadId() == getThreadId();
}

// The flag is set before the wake-up, so the loop finds it when its wait returns.
void RZ_EpollServer::NetThread::terminate() {
    stop_.store(true, std::memory_order_release);
    notifier_.notify();
}

// Each round does the periodic checks, then waits, then handles the reported events one by one.
// Handlers run after each event, once processNet() or drainSendQueue() no longer uses a connection
// pointer.
void RZ_EpollServer::NetThread::run() {
    threadId_.store(RZ_Thread::currentThreadId(), std::memory_order_release);
    // The notifier was registered with its own descriptor as event data, which is how its events
    // are told from those of connections, whose data is a uid.
    uint32_t notifierData = static_cast<uint32_t>(notifier_.getfd());
    while (!stop_.load(std::memory_order_acquire)) {
        try {
            int64_t now = server_->nowSec();
            table_.checkTimeouts(now);
            checkSendProgress(now);
            runDeferredHandlers();
        } catch (const std::exception& e) {
            server_->logError(std::string("run exception:") + e.what());
        }
        // The wait is limited, so timeouts and send progress are checked even when no event
        // arrives.
        int count = epoller_.wait(kWaitMs);
        if (stop_.load(std::memory_order_acquire)) break;
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = epoller_.get(i);
            // Caught per event, so an exception from one connection does not drop the remaining
            // events of this batch. With edge triggering they would not be reported again by
            // themselves.
            try {
                if (RZ_Epoller::dataLow(event) == notifierData) {
                    // Reset before draining: a wake-up that arrives during the drain then stays
                    // pending for the next wait instead of being wiped out.
                    notifier_.reset();
                    drainSendQueue();
                } else {
                    processNet(event);
                }
                runDeferredHandlers();
            } catch (const std::exception& e) {
                server_->logError(std::string("run exception:") + e.what());
            }
        }
    }
}

void RZ_EpollServer::NetThread::checkSendProgress(int64_t nowSec) {
    if (nowSec - lastProgressPass_ < 1) return;
    lastProgressPass_ = nowSec;
    // Works on a copy, because the loop erases from the set.
    std::vector<uint32_t> watched(progressWatched_.begin(), progressWatched_.end());
    for (uint32_t uid : watched) {
        Connection* connection = table_.get(uid);
        // A connection that is already gone counts as not watched and so leaves the set. FLUSH_OK
        // keeps the uid watched, other results drop it, and negative ones close the connection as
        // well.
        int result = connection ? connection->checkSendProgress(nowSec) : Connection::kNotWatched;
        if (result == Connection::FLUSH_OK) continue;
        progressWatched_.erase(uid);
        if (result < 0) closeConnection(connection, true, connection->closeTypeFor(result));
    }
    periodicPasses_.fetch_add(1, std::memory_order_acq_rel);
}

// From another thread the context travels as an 'h' item, since handlerContexts_ has no lock and
// belongs to this thread.
void RZ_EpollServer::NetThread::deferToHandler(const RecvContextPtr& context) {
    if (onOwnThread()) {
        handlerContexts_.push_back(context);
        return;
    }
    queueItem(std::make_shared<SendContext>(context, 'h'));
}

void RZ_EpollServer::NetThread::runDeferredHandlers() {
    // A handler's answer may close its connection, so handlers run only between events; what
    // they cause (close notices) runs in the next round.
    while (!handlerContexts_.empty()) {
        std::vector<RecvContextPtr> contexts;
        // The swap lets handlers add new contexts while this batch is walked; the outer loop picks
        // them up until none is left.
        contexts.swap(handlerContexts_);
        for (const RecvContextPtr& context : contexts) {
            const auto& handles = context->adapter->getHandles();
            // A network thread sticks to one handler of the adapter: thread 5 with 3 handlers uses
            // handler 5 % 3 = 2. The adapter needs at least one handler.
            handles[index_ % handles.size()]->handleHere(context);
        }
    }
}

// The table comes first: the epoller may report the descriptor at once, and processNet() would
// ignore a uid it cannot find, losing that edge.
void RZ_EpollServer::NetThread::registerConnection(Connection* connection) {
    table_.add(connection, server_->nowSec() + connection->getTimeout());
    epoller_.add(connection->getfd(), connection->getId(), kConnectionEvents);
}

void RZ_EpollServer::NetThread::addTcpConnection(Connection* connection) {
    connection->setId(table_.allocateUid());
    BindAdapter* adapter = connection->getBindAdapter();
    // Counted before TLS starts, because closeConnection() counts the connection out again on the
    // failure path too.
    adapter->addConnection();
    // The TLS session is set up before the table and the epoller publish the connection to
    // this thread's loop.
    if (adapter->getEndpoint().isSsl() && !startTls(connection)) {
        // Entered into the table just so that closeConnection() can remove and delete it there.
        table_.add(connection, server_->nowSec() + connection->getTimeout());
        closeConnection(connection, true, CLOSE_BY_SERVER);
        return;
    }
    registerConnection(connection);
}

void RZ_EpollServer::NetThread::addDatagramConnection(Connection* connection) {
    connection->setId(table_.allocateUid());
    registerConnection(connection);
}

void RZ_EpollServer::NetThread::attachDatagramListeners(
    const std::unordered_map<int, BindAdapterPtr>& listeners) {
    for (const auto& [fd, adapter] : listeners) {
        // The listeners of the whole server are passed in; each thread takes the UDP sockets that
        // map to it and skips the rest.
        if (!adapter->getEndpoint().isUdp() || server_->networkThreadFor(fd) != this) continue;
        auto* connection = new Connection(adapter.get(), fd);
        connection->allocateDatagramBuffer(kDatagramBufferSize);
        server_->attachConnection(connection, fd, DATAGRAM_CONNECTION);
    }
}

// Modifying an edge-triggered registration makes epoll report the current readiness again, so data
// already waiting produces a new event.
void RZ_EpollServer::NetThread::rearm(int fd, uint32_t uid) {
    epoller_.mod(fd, uid, kConnectionEvents);
}

// After closeConnection() the connection may be deleted, so each failing step returns at once.
// Getting to the end counts as activity and extends the expiry.
void RZ_EpollServer::NetThread::processNet(const epoll_event& event) {
    uint32_t uid = RZ_Epoller::dataLow(event);
    Connection* connection = table_.get(uid);
    if (connection == nullptr) {
        server_->logDebug("RZ_EpollServer::NetThread::processNet connection[" +
                          std::to_string(uid) + "] not exists.");
        return;
    }
    if (RZ_Epoller::errorOrHangUp(event)) {
        closeConnection(connection, true, CLOSE_BY_SERVER);
        return;
    }
    if (RZ_Epoller::readable(event)) {
        int result = connection->isDatagram() ? connection->receiveDatagrams()
                                              : connection->receiveStream((event.events & EPOLLRDHUP) == 0);
        if (result < 0) {
            closeConnection(connection, true, connection->closeTypeFor(result));
            return;
        }
    }
    if (RZ_Epoller::writable(event)) {
        int result = connection->flushPending();
        if (result < 0) {
            closeConnection(connection, true, connection->closeTypeFor(result));
            return;
        }
    }
    // Answers that waited for the TLS handshake go out once it has ended.
    if (connection->isSsl() && !connection->isHandshaking()) {
        int result = connection->sendDeferred();
        if (result < 0) {
            closeConnection(connection, true, connection->closeTypeFor(result));
            return;
        }
    }
    table_.refresh(uid, server_->nowSec() + connection->getTimeout());
}

// On the network thread the answer is sent directly; from other threads it is queued, so
// connections are written to by their own thread.
void RZ_EpollServer::NetThread::queueSend(const SendContextPtr& context) {
    if (onOwnThread()) {
        if (Connection* connection = table_.get(context->recv->uid))
            handleSendItem(connection, context);
        return;
    }
    queueItem(context);
}

// Queued even on the network thread: closing at once could delete a connection that a caller
// further up still uses, and answers queued earlier go out first.
void RZ_EpollServer::NetThread::queueClose(const RecvContextPtr& context) {
    sendQueue_.push_back(context->makeClose());
    notifier_.notify();
}

void RZ_EpollServer::NetThread::queueBusy(const RecvContextPtr& context, bool busy) {
    auto item = std::make_shared<SendContext>(context, 'b');
    item->busy = busy;
    queueItem(item);
}

// Wake-ups are merged: three items pushed before the next drain cause one notify. The push must
// precede the exchange, or the drain could clear the flag, find nothing and leave the item
// waiting.
void RZ_EpollServer::NetThread::queueItem(const SendContextPtr& item) {
    sendQueue_.push_back(item);
    if (!wakeUpPending_.exchange(true, std::memory_order_acq_rel)) notifier_.notify();
}

void RZ_EpollServer::NetThread::drainSendQueue() {
    // Cleared before the first pop, so an item pushed after the last pop sees false and wakes the
    // thread again.
    wakeUpPending_.store(false, std::memory_order_release);
    SendContextPtr item;
    while (sendQueue_.pop_front(item, 0, false)) {
        if (item->cmd == 'h') {  // its connection may be gone already (a close notice)
            handlerContexts_.push_back(item->recv);
            continue;
        }
        Connection* connection = table_.get(item->recv->uid);
        if (connection == nullptr) continue;  // closed meanwhile: the answer has nowhere to go
        switch (item->cmd) {
            case 'c': {
                // The end of the peer's stream closes as the peer's close; pending replies
                // go out first either way.
                int type = item->recv->endOfStream ? CLOSE_BY_CLIENT : CLOSE_BY_SERVER;
                // The type is recorded first, for the case that unsent bytes keep the connection
                // open beyond this item.
                connection->setClosing(type);
                if (connection->pendingSendBytes() == 0) closeConnection(connection, true, type);
                break;
            }
            case 'b':
                // While busy, checkTimeouts() prolongs the connection instead of closing it. When
                // the job ends, a full timeout starts anew.
                connection->setBusy(item->busy);
                if (!item->busy)
                    table_.refresh(item->recv->uid, server_->nowSec() + connection->getTimeout());
                break;
            default:
                handleSendItem(connection, item);
                break;
        }
    }
}

// A response for a TLS connection still shaking hands waits on that connection alone.
void RZ_EpollServer::NetThread::handleSendItem(Connection* connection, const SendContextPtr& item) {
    if (connection->isSsl() && connection->isHandshaking()) {
        connection->deferUntilHandshake(item);
        return;
    }
    refreshAfterSend(connection, connection->send(item));
}

// A negative result closes the connection, so callers must not use the pointer afterwards.
void RZ_EpollServer::NetThread::refreshAfterSend(Connection* connection, int result) {
    if (result < 0) {
        closeConnection(connection, true, connection->closeTypeFor(result));
        return;
    }
    table_.refresh(connection->getId(), server_->nowSec() + connection->getTimeout());
}

// Does nothing for datagram connections, which stand for a listening socket rather than a peer.
// Pass false for `eraseFromTable` when the caller removes the entry itself, as the timeout scan
// does; that path is also the one logged as a timeout.
void RZ_EpollServer::NetThread::closeConnection(Connection* connection, bool eraseFromTable,
                                                int closeType) {
    if (connection->isDatagram()) return;
    if (!eraseFromTable) {
        server_->logFramework("timeout [" + connection->getIp() + ":" +
                              std::to_string(connection->getPort()) + "] del from list");
    }
    // The notice copies what a handler needs, because the connection may no longer exist when it
    // is handled.
    auto notice = std::make_shared<RecvContext>();
    notice->uid = connection->getId();
    notice->address = connection->getIp();
    notice->port = connection->getPort();
    notice->fd = connection->getfd();
    notice->adapter = connection->getBindAdapter();
    notice->closed = true;
    notice->closeType = closeType;
    notice->recvTimeStamp = server_->nowMs();
    // Fetched now, since the adapter is still needed after the connection is deleted.
    BindAdapterPtr adapter = connection->getBindAdapter();

    // Deregistered before the close: once closed, the descriptor number can be given to a new
    // connection, and a late removal would hit that one.
    if (connection->getfd() >= 0) epoller_.del(connection->getfd(), 0, 0);
    connection->close();
    if (eraseFromTable) table_.remove(connection->getId());  // deletes the connection
    adapter->removeConnection();
    // Last, so a handler that sees the notice sees the connection gone and counted out.
    adapter->enqueue(notice);
}

}  // namespace kiv
