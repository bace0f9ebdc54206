// Connections, contexts and handler threads of the epoll server.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "framework/event/event_log.h"
#include "framework/rpc/rz_epoll_server.h"
#include "framework/util/rz_platform.h"

namespace kiv {

namespace {

std::string systemErrorText() {
    return RZ_Exception::systemErrorText(errno);
}

}  // namespace

// ---- contexts --------------------------------------------------------------------------

RZ_EpollServer::SendContextPtr RZ_EpollServer::RecvContext::makeReply() {
    // The reply holds a shared pointer to its request, so the request's address, port and
    // descriptor are still there when the network thread sends. shared_from_this() needs a request
    // that is already owned by a shared_ptr; on a plain object it throws.
    return std::make_shared<SendContext>(shared_from_this(), 's');
}

RZ_EpollServer::SendContextPtr RZ_EpollServer::RecvContext::makeClose() {
    return std::make_shared<SendContext>(shared_from_this(), 'c');
}

// ---- open requests of a connection ------------------------------------------------------

void RZ_EpollServer::AnswerLedger::requestOpened() {
    RZ_ThreadMutex::Lock guard(mutex_);
    ++open_;
}

// Takes one request off the count and hands out the stored end mark when the count reaches zero.
// With two requests open and a mark stored, the first call leaves 1 and returns null, the second
// leaves 0 and returns the mark. The move empties mark_, so a stored mark is given out once. A
// call at zero does not push the count below zero.
RZ_EpollServer::RecvContextPtr RZ_EpollServer::AnswerLedger::requestDone() {
    RZ_ThreadMutex::Lock guard(mutex_);
    if (open_ > 0) --open_;
    if (open_ > 0) return nullptr;
    return std::move(mark_);
}

// Returns the mark at once when nothing is open, otherwise stores it for the last requestDone().
// Both decide under the same mutex, so the mark cannot fall between them: either this call sees
// zero, or the request that brings the count to zero finds the mark.
RZ_EpollServer::RecvContextPtr RZ_EpollServer::AnswerLedger::streamEnded(const RecvContextPtr& mark) {
    RZ_ThreadMutex::Lock guard(mutex_);
    if (open_ == 0) return mark;
    mark_ = mark;
    return nullptr;
}

int64_t RZ_EpollServer::AnswerLedger::openRequests() const {
    RZ_ThreadMutex::Lock guard(mutex_);
    return open_;
}

bool RZ_EpollServer::AnswerLedger::holdsMark() const {
    RZ_ThreadMutex::Lock guard(mutex_);
    return mark_ != nullptr;
}

// ---- connection ------------------------------------------------------------------------

RZ_EpollServer::Connection::Connection(BindAdapter* adapter, int listenFd, int timeoutSec, int fd,
                                       const std::string& address, uint16_t port)
    : expiry_(adapter->getServer()->nowSec()), adapter_(adapter), fd_(fd), ownsFd_(true),
      listenFd_(listenFd), sslEndpoint_(adapter->getEndpoint().isSsl()), timeoutSec_(timeoutSec),
      address_(address), port_(port), recv_(this), pending_(this),
      ledger_(std::make_shared<AnswerLedger>()) {}

// A connection over the adapter's own descriptor. ownsFd_ is false, so the destructor leaves that
// descriptor open, and no ledger is made, so packets taken here are not counted as open requests.
RZ_EpollServer::Connection::Connection(BindAdapter* adapter, int listenFd)
    : expiry_(adapter->getServer()->nowSec()), adapter_(adapter), fd_(listenFd), ownsFd_(false),
      listenFd_(-1), timeoutSec_(2), recv_(this), pending_(this) {}

RZ_EpollServer::Connection::~Connection() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

RZ_EpollServer* RZ_EpollServer::Connection::server() const {
    return adapter_->getServer();
}

std::string RZ_EpollServer::Connection::peerText() const {
    return "[" + address_ + ":" + std::to_string(port_) + "]";
}

bool RZ_EpollServer::Connection::isSsl() const {
    return !isDatagram() && sslEndpoint_;
}

// Asks the network thread in charge of this descriptor to have epoll report it again. The uid goes
// along with the number because descriptor numbers are reused by the system.
void RZ_EpollServer::Connection::rearm() {
    if (NetThread* thread = server()->networkThreadFor(fd_)) thread->rearm(fd_, uid_);
}

// Reads until would-block: under edge triggering a short read is no proof that the socket is
// drained, and the end of stream may sit right behind the last bytes.
int RZ_EpollServer::Connection::receiveStream(bool stopAtShortRead) {
    if (streamEnded_) return 0;
    char chunk[kReadChunk];
    // On a TLS session the parser works on the decrypted bytes, otherwise on the raw ones. The
    // pointer is chosen once and used for the whole read, the end of the stream included.
    RZ_NetWorkBuffer* packets = session_ ? &session_->plainBuffer() : &recv_;
    int reads = 0;
    for (;;) {
        ssize_t got = ::recv(fd_, chunk, kReadChunk, 0);
        if (got > 0) {
            int taken = takeStreamBytes(chunk, static_cast<size_t>(got), packets);
            if (taken < 0) return taken;
            // A burst is parsed as it arrives; a failure found here ends the read at once.
            if (packets->length() > kReadChunk) {
                int parsed = parsePackets(*packets);
                if (parsed < 0) return parsed;
            }
            if (stopAtShortRead && static_cast<size_t>(got) < kReadChunk) break;
            // Every read counts: a peer writing without pause must not hold the thread.
            if (++reads >= kMaxFullReads) {
                // Bytes may still be waiting, and under edge triggering they would raise no new
                // event by themselves. Asking for another report lets other connections have their
                // turn without losing this one's remaining data.
                rearm();
                break;
            }
            continue;
        }
        if (got == 0) {
            server()->logDebug("recv " + peerText() + " [" + std::to_string(fd_) +
                               "] client close connection");
            return endStream(*packets);
        }
        if (RZ_Socket::isWouldBlock()) break;
        if (errno == EINTR) continue;
        server()->logDebug("recv " + peerText() + " [" + std::to_string(fd_) +
                           "] close connection, error:" + systemErrorText());
        return -1;
    }
    // Reached when the socket is drained or the loop stopped early. Inside the loop parsing
    // happens only above kReadChunk buffered bytes, so smaller packets get parsed here.
    return parsePackets(*packets);
}

// Handles a peer that has finished sending but may still be reading. Complete packets left in the
// buffer are queued first, then a mark follows them through the same queue. The mark bypasses
// insertRecvQueue(), so it is neither discarded under load nor counted in the ledger; a counted
// mark would wait for itself. Returning 0 lets the answers to open requests still go out. If the
// leftover bytes fail to parse, no mark is queued and the error is returned instead.
int RZ_EpollServer::Connection::endStream(RZ_NetWorkBuffer& packets) {
    streamEnded_ = true;
    int parsed = parsePackets(packets);
    if (parsed < 0) return parsed;
    auto mark = std::make_shared<RecvContext>();
    mark->uid = uid_;
    mark->address = address_;
    mark->port = port_;
    mark->fd = fd_;
    mark->adapter = adapter_;
    mark->endOfStream = true;
    mark->recvTimeStamp = server()->nowMs();
    mark->ledger = ledger_;
    adapter_->enqueue(mark);  // behind its packets, past the overload rule like a close notice
    return 0;
}

int RZ_EpollServer::Connection::receiveDatagrams() {
    if (!datagramBuffer_) return 0;
    RZ_Socket socket;
    socket.adopt(fd_, false, adapter_->getSocket().getDomain());
    for (int count = 1;; ++count) {
        // address_ and port_ are overwritten with the sender of this datagram. parsePackets()
        // copies them into the request, and send() later answers to that copy, so later datagrams
        // from other senders do not redirect a reply.
        ssize_t got = socket.recvfrom(datagramBuffer_.get(), datagramBufferSize_, address_, port_);
        if (got < 0 && RZ_Socket::isWouldBlock()) return 0;
        if (got <= 0) {
            server()->logDebug("recv " + peerText() + " close connection");
            return -1;
        }
        if (adapter_->isIpAllowed(address_)) {
            recv_.addBuffer(datagramBuffer_.get(), static_cast<size_t>(got));
            // The result is not looked at: a datagram that fails to parse costs itself, and the
            // loop goes on with the next sender's.
            parsePackets(recv_);
        } else {
            server()->logDebug("accept " + peerText() + " [" + std::to_string(listenFd_) +
                               "] not allowed");
        }
        recv_.clearBuffers();  // a datagram never joins the next one
        if (count >= kMaxFullReads) {
            rearm();
            return 0;
        }
    }
}

// Cuts the buffer into packets and queues one request for each. While headerLength_ is above zero,
// the leading bytes go to the header filter first. With 10 header bytes due and 4 received, the
// filter gets those 4 as incomplete and 6 remain due; if 8 more arrive, it gets 6 as complete and
// the last 2 go to the parser.
int RZ_EpollServer::Connection::parsePackets(RZ_NetWorkBuffer& buffer) {
    try {
        while (!buffer.empty()) {
            if (headerLength_ > 0) {
                std::vector<char> header;
                if (buffer.length() >= static_cast<size_t>(headerLength_)) {
                    buffer.peek(static_cast<size_t>(headerLength_), header);
                    adapter_->getHeaderFilter()(RZ_NetWorkBuffer::PACKET_COMPLETE, header);
                    buffer.consume(static_cast<size_t>(headerLength_));
                    headerLength_ = 0;
                    continue;
                }
                header = buffer.allAsBytes();
                adapter_->getHeaderFilter()(RZ_NetWorkBuffer::PACKET_INCOMPLETE, header);
                headerLength_ -= static_cast<int>(buffer.length());
                buffer.clearBuffers();
                return 0;
            }
            // The length before parsing is kept to prove that the parser took something; without
            // that check a parser that reports a packet but consumes nothing would loop here for
            // good.
            size_t before = buffer.length();
            std::vector<char> packet;
            PacketType result = adapter_->getParser()(buffer, packet);
            if (result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) {
                // An unfinished packet waits for more bytes only up to this limit, so a peer that
                // never completes one cannot make the buffer grow without end.
                if (buffer.length() <= adapter_->getMaxUnparsedBytes()) return 0;
                server()->logError("recv " + peerText() + " unparsed bytes above limit:" +
                                   std::to_string(adapter_->getMaxUnparsedBytes()));
                return -1;
            }
            // A "complete" that takes nothing would never end; it is a parser fault.
            if (result != RZ_NetWorkBuffer::PACKET_COMPLETE || buffer.length() >= before) {
                server()->logError("recv [" + address_ + ":" + std::to_string(port_) +
                                   "], packet parse error." + std::to_string(uid_));
                return -1;
            }
            auto context = std::make_shared<RecvContext>();
            context->uid = uid_;
            context->address = address_;
            context->port = port_;
            context->fd = fd_;
            context->adapter = adapter_;
            context->buffer = std::move(packet);
            context->recvTimeStamp = server()->nowMs();
            if (!insertRecvQueue(context)) return kPacketDiscarded;
        }
    } catch (const std::exception& e) {
        server()->logError(std::string("recv protocol error:") + e.what());
        return -1;
    } catch (...) {
        server()->logError("recv protocol error");
        return -1;
    }
    return 0;
}

// Decides by queue length whether a packet is taken. With a capacity of 1000 the threshold is 800:
// at 801 to 999 waiting requests the packet is queued but flagged, so the handler calls
// handleOverload() instead of handle(); at 1001 it is dropped and false is returned. A capacity of
// zero or less turns both checks off.
bool RZ_EpollServer::Connection::insertRecvQueue(const RecvContextPtr& context) {
    int size = static_cast<int>(adapter_->queueSize());
    int capacity = adapter_->getQueueCapacity();
    int threshold = static_cast<int>(capacity / 5.0 * 4.0);
    if (capacity > 0 && size > capacity) {
        server()->logError("[Connection::insertRecvQueue] overload discard package");
        return false;
    }
    if (capacity > 0 && threshold < size && size < capacity) context->overload = true;
    if (ledger_) {  // counted before a handler can see it
        context->ledger = ledger_;
        ledger_->requestOpened();
    }
    adapter_->enqueue(context);
    return true;
}

// Sends one response. A datagram leaves at once, to the address stored in the request. On a stream
// the pieces join pending_ and as much is written as the socket takes; the rest stays for a later
// flush. Negative results are handed back to the caller.
int RZ_EpollServer::Connection::send(const SendContextPtr& context) {
    if (isDatagram()) {
        RZ_NetWorkBuffer::BufferPtr payload = context->buffer;
        if (!context->more.empty()) {
            // One datagram carries the whole response.
            RZ_NetWorkBuffer joined;
            joined.addBuffer(payload);
            for (const auto& piece : context->more) joined.addBuffer(piece);
            payload = std::make_shared<RZ_NetWorkBuffer::Buffer>(joined.allAsBytes());
        }
        RZ_Socket socket;
        socket.adopt(fd_, false, adapter_->getSocket().getDomain());
        if (socket.sendto(payload->unreadData(), payload->unread(), context->recv->address,
                          context->recv->port) >= 0)
            return 0;
        server()->logError("[RZ_EpollServer::Connection] send udp " + peerText() + " error");
        return -1;
    }
    int result;
    if (session_) {
        result = sendEncrypted(context);
    } else {
        pending_.addBuffer(context->buffer);
        for (const auto& piece : context->more) pending_.addBuffer(piece);
        result = flushPending();
    }
    if (result < 0) return result;
    // Checked after the flush, so that bytes the kernel has just accepted do not count against the
    // peer.
    return refuseAbovePendingLimit();
}

// A peer that asks and does not read would otherwise make the server hold every reply.
int RZ_EpollServer::Connection::refuseAbovePendingLimit() {
    size_t limit = adapter_->getMaxPendingSendBytes();
    if (limit == 0 || pending_.length() <= limit) return FLUSH_OK;
    std::string text = "send " + peerText() + " pending reply bytes " +
                       std::to_string(pending_.length()) + " above limit:" + std::to_string(limit) +
                       ", connection closed";
    server()->logError(text);
    writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RZ_EpollServer::Connection::send"), text);
    pending_.clearBuffers();
    return PENDING_ABOVE_LIMIT;
}

// Writes pending bytes until the queue is empty or the socket is full, then decides what the
// remainder means: nothing left on a closing connection ends it, a small remainder resets the
// progress measurement, and a large one is handed to watchBacklog().
int RZ_EpollServer::Connection::flushPending() {
    if (isDatagram()) return FLUSH_OK;
    size_t sent = 0;
    while (!pending_.empty()) {
        // Queued pieces leave together: a response's head and body in one system call.
        iovec pieces[kMaxSendPieces];
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = pending_.frontPieces(pieces, kMaxSendPieces);
        size_t length = 0;
        for (size_t i = 0; i < message.msg_iovlen; ++i) length += pieces[i].iov_len;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it the process
        // would get SIGPIPE.
        ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (written < 0) {
            if (RZ_Socket::isWouldBlock()) {
                rearm();
                break;
            }
            if (errno == EINTR) continue;
            server()->logDebug("send " + peerText() + " close connection by peer.");
            return PEER_GONE;
        }
        sent += static_cast<size_t>(written);
        pending_.consume(static_cast<size_t>(written));
        // A short write means the socket buffer is full. If 8100 bytes were offered and 5000
        // taken, the other 3100 stay in pending_ for the next flush, without one more call that
        // would just report would-block.
        if (static_cast<size_t>(written) < length) break;
    }
    // closing_ alone does not end the connection: replies queued before the close request are
    // delivered first.
    if (closing_ && pending_.empty()) {
        server()->logDebug("send " + peerText() + " close connection by user.");
        return CLOSED_BY_USER;
    }
    // The backlog is back within bounds, so the history is dropped. Old slow intervals must not
    // count against the peer the next time it falls behind.
    if (pending_.length() <= adapter_->getPendingSendLimit()) {
        sentInInterval_ = 0;
        intervalOpen_ = false;
        sendHistory_.clear();
        return FLUSH_OK;
    }
    watchBacklog(sent);
    return FLUSH_OK;
}

// A backlog above the limit is measured in 5-second intervals. The interval opens with the
// first flush that finds it; the network thread's periodic pass closes it, so a peer that takes
// nothing at all (and so never makes the socket writable again) is measured too.
void RZ_EpollServer::Connection::watchBacklog(size_t sent) {
    // The uid is registered with the network thread when the interval opens, so later flushes
    // during the same backlog just add their bytes. flushPending() ends the measurement once the
    // backlog has shrunk.
    if (!intervalOpen_) {
        intervalOpen_ = true;
        lastProgressCheck_ = server()->nowSec();
        if (NetThread* thread = server()->networkThreadFor(fd_)) thread->watchSendProgress(uid_);
    }
    sentInInterval_ += sent;
}

// Closes a measuring interval and judges the peer by the recorded pairs of bytes sent and bytes
// still pending. A call before kProgressIntervalSec has passed changes nothing. The two failing
// results also clear pending_, so those replies are given up.
int RZ_EpollServer::Connection::checkSendProgress(int64_t nowSec) {
    if (!intervalOpen_) return kNotWatched;
    if (nowSec - lastProgressCheck_ < kProgressIntervalSec) return FLUSH_OK;
    lastProgressCheck_ = nowSec;
    sendHistory_.emplace_back(sentInInterval_, pending_.length());
    sentInInterval_ = 0;

    size_t entries = sendHistory_.size();
    size_t minProgress = adapter_->getMinSendProgress();
    // The three newest intervals must all be at or below the minimum. With a minimum of 1000,
    // sending 500, 0 and 1000 bytes fails, while one interval of 1001 among them keeps the
    // connection.
    if (entries >= 3 && sendHistory_[entries - 1].first <= minProgress &&
        sendHistory_[entries - 2].first <= minProgress &&
        sendHistory_[entries - 3].first <= minProgress) {
        std::string text = "send " + peerText() + " buffer queue send to slow, send size:";
        for (size_t i = 0; i < 3; ++i)
            text += ", " + std::to_string(sendHistory_[entries - 1 - i].first);
        server()->logError(text);
        pending_.clearBuffers();
        return PEER_SLOW;
    }
    // Catches a peer that does read, but more slowly than replies are produced. Over twelve
    // intervals the backlog must never have shrunk; equal sizes count as growth. One decrease is
    // enough to go on, and the oldest entry is then removed, so the window slides and the history
    // stays bounded.
    if (entries >= 12) {
        bool growing = true;
        for (size_t i = 1; i < entries && growing; ++i)
            growing = sendHistory_[i].second >= sendHistory_[i - 1].second;
        if (growing) {
            std::string text =
                "send " + peerText() + " buffer queue continues to accumulate data, queue size:";
            for (const auto& entry : sendHistory_) text += ", " + std::to_string(entry.second);
            server()->logError(text);
            pending_.clearBuffers();
            return BACKLOG_GROWS;
        }
        sendHistory_.erase(sendHistory_.begin());
    }
    return FLUSH_OK;
}

// Ends the TLS session while the descriptor is still open, then closes the descriptor. Setting fd_
// to -1 keeps the destructor from closing the same number again, which by then may belong to a new
// connection.
void RZ_EpollServer::Connection::close() {
    closeSession();
    if (!isDatagram() && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Does nothing for a stream or when a buffer exists already. receiveDatagrams() reads nothing
// until this has run, and a datagram longer than the given size is cut by the system. A failed
// allocation is reported as an exception that names the adapter.
void RZ_EpollServer::Connection::allocateDatagramBuffer(size_t size) {
    if (!isDatagram() || datagramBuffer_) return;
    datagramBufferSize_ = size;
    datagramBuffer_.reset(new (std::nothrow) char[size]);
    if (!datagramBuffer_)
        throw RZ_Exception("adapter '" + adapter_->getName() + "' malloc udp receive buffer fail");
}

// ---- handler threads -------------------------------------------------------------------

void RZ_EpollServer::Handle::run() {
    onThreadStart();
    handleImp();
}

void RZ_EpollServer::Handle::wakeUp() {
    adapter_->wakeHandlers(static_cast<size_t>(index_));
}

bool RZ_EpollServer::Handle::adapterQueueEmpty() const {
    return adapter_->queueSize() == 0;
}

// The loop of a handler thread: wait for work, run the periodic hooks, then empty the queue. The
// stop flag is looked at between rounds, not between queued requests. An exception ends the
// current round but not the thread.
void RZ_EpollServer::Handle::handleImp() {
    onLoopStart();
    while (!server_->isStopping()) {
        // Declared outside the try block so that the catch blocks can tell whether a request was
        // in hand. It is null when a hook failed before anything was popped, and then there is no
        // connection to close.
        RecvContextPtr context;
        try {
            if (adapterQueueEmpty() && extraSourcesEmpty())
                adapter_->waitOnQueue(static_cast<size_t>(index_), waitTimeMs);
            tick();
            processAsyncWork();
            processCustomWork(true);
            while (adapter_->popRecvQueue(static_cast<size_t>(index_), context)) {
                tick();
                processAsyncWork();
                dispatch(context);
                requestHandled(context);
                processCustomWork(false);
                // Without this, an exception from the next pop would find the finished request
                // still here and close its connection.
                context.reset();
            }
        } catch (const std::exception& e) {
            if (context) {
                requestClose(context);
                requestHandled(context);  // failed: the close asked for comes first
            }
            server_->logError(std::string("[Handle::handleImp] error:") + e.what());
        } catch (...) {
            if (context) {
                requestClose(context);
                requestHandled(context);
            }
            server_->logError("[Handle::handleImp] unknown error");
        }
    }
    onLoopStop();
}

// Handles one request on the calling thread, with the same steps and the same failure order as the
// queue loop, for a request that does not come from popRecvQueue(). Exceptions from the handler do
// not reach the caller.
void RZ_EpollServer::Handle::handleHere(const RecvContextPtr& context) {
    try {
        dispatch(context);
        requestHandled(context);
    } catch (const std::exception& e) {
        requestClose(context);
        requestHandled(context);
        server_->logError(std::string("[Handle::handleHere] error:") + e.what());
    } catch (...) {
        requestClose(context);
        requestHandled(context);
        server_->logError("[Handle::handleHere] unknown error");
    }
}

// The order of the tests matters. End marks and close notices come before the timeout test, so one
// that waited long in the queue still does its work. With a queue timeout of 60000 ms, a request
// that waited exactly 60000 is still handled and one at 60001 is not.
void RZ_EpollServer::Handle::dispatch(const RecvContextPtr& context) {
    if (context->endOfStream) {
        // Behind the answers to every request taken before the end, whoever gives them. Without
        // its ledger the connection is gone: there is nothing left to close.
        const std::shared_ptr<AnswerLedger> ledger = context->ledger.lock();
        if (!ledger) return;
        if (RecvContextPtr mark = ledger->streamEnded(context)) requestClose(mark);
    } else if (context->overload) {
        handleOverload(context);
    } else if (context->closed) {
        handleClose(context);
    } else if (server_->nowMs() - context->recvTimeStamp > adapter_->getQueueTimeout()) {
        handleTimeout(context);
    } else {
        handle(context);
    }
}

void RZ_EpollServer::Handle::handleTimeout(const RecvContextPtr& context) {
    server_->logError("[Handle::handleTimeout] queue timeout, close [" + context->address + ":" +
                      std::to_string(context->port) + "].");
    requestClose(context);
}

// Answers nothing and closes the connection, which relieves the queue faster than handling the
// request would. Derived handlers can reach the request's data through the context.
void RZ_EpollServer::Handle::handleOverload(const RecvContextPtr& context) {
    server_->logError("[Handle::handleOverload] adapter '" + adapter_->getName() +
                      "',over load:" + std::to_string(adapter_->queueSize()) + ">" +
                      std::to_string(adapter_->getQueueCapacity()) + ".");
    requestClose(context);
}

// Hands the reply over to the network thread of the request's descriptor; the handler thread does
// not write to the socket itself. When no such thread is found, the reply is dropped.
void RZ_EpollServer::Handle::respond(const SendContextPtr& context) {
    if (NetThread* thread = server_->networkThreadFor(context->recv->fd)) thread->queueSend(context);
}

void RZ_EpollServer::Handle::requestClose(const RecvContextPtr& context) {
    if (NetThread* thread = server_->networkThreadFor(context->fd)) thread->queueClose(context);
}

// Balances the count made in insertRecvQueue(). The exchange on handled lets the first call
// through and turns repeats into nothing, so a request that failed after it was handled is not
// counted twice. Close notices and end marks were never counted and are skipped.
void RZ_EpollServer::Handle::requestHandled(const RecvContextPtr& context) {
    if (context->closed || context->endOfStream) return;
    if (context->handled.exchange(true, std::memory_order_acq_rel)) return;
    answerDone(context);
}

// For an answer that is given after the handler returns. It adds a second count: one open request
// becomes 2, the handler's return makes it 1, and a peer's end mark then waits in the ledger until
// releaseAnswer() brings it to 0. It must be called before the request is handled, since
// afterwards the count may already have reached zero and the close been asked for. A second hold
// adds nothing.
void RZ_EpollServer::Handle::holdAnswer(const RecvContextPtr& context) {
    if (context->closed || context->endOfStream) return;
    if (context->handled.load(std::memory_order_acquire)) {
        server_->logError("[Handle::holdAnswer] the request was already handled; its answer is not held");
        return;
    }
    if (context->answerHeld.exchange(true, std::memory_order_acq_rel)) return;
    if (const std::shared_ptr<AnswerLedger> ledger = context->ledger.lock()) ledger->requestOpened();
}

// Queue the answer with respond() before calling this: if the peer's stream has ended, the close
// may be requested right here. Without a held answer, or on a second call, nothing happens.
void RZ_EpollServer::Handle::releaseAnswer(const RecvContextPtr& context) {
    if (!context->answerHeld.exchange(false, std::memory_order_acq_rel)) return;
    answerDone(context);
}

// The request refers to the ledger weakly, so a failed lock means that the connection is gone or
// that no ledger was kept; in both cases there is no end mark to act on.
void RZ_EpollServer::Handle::answerDone(const RecvContextPtr& context) {
    const std::shared_ptr<AnswerLedger> ledger = context->ledger.lock();
    if (!ledger) return;
    if (RecvContextPtr mark = ledger->requestDone()) requestClose(mark);
}

void RZ_EpollServer::Handle::setConnectionBusy(const RecvContextPtr& context, bool busy) {
    if (NetThread* thread = server_->networkThreadFor(context->fd)) thread->queueBusy(context, busy);
}

}  // namespace kiv
