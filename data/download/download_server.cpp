/*
 * Accepts loopback TCP connections from processes of the same user and turns their requests into
 * calls on one download object. Bytes pass from the accept check to the handle thread, which
 * frames them, answers the simple cases itself and hands synchronisations to a single worker; the
 * worker makes the call and sends its code back as text. The two threads share the per-connection
 * job flag and the pending count, both atomic. Settings have to be made before bind, since bind
 * reads the idle time and starts serving.
 */
#include "data/download/download_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "common/eno_codes.h"
#include "data/download/peer_uid.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_json.h"

namespace Tavrin {

namespace {

using kiv::RZ_EpollServer;
using RecvContextPtr = RZ_EpollServer::RecvContextPtr;

void consoleLine(const std::string& text) { std::cout << (text + "\n") << std::flush; }

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string jobLine(const SyncRequest& request) {
    return "succ!!! " + request.table + "|" + std::to_string(static_cast<int>(request.startDate)) + "|" +
           std::to_string(static_cast<int>(request.endDate)) + "|" + std::to_string(request.symbols.size());
}

// The result a job replies when sync_data raised instead of returning.
int codeOfFailure(const std::exception& e) {
    // The download manager raises this for a table no adaptor serves.
    static const std::string kNoAdaptor = "not found adaptor";
    return std::string_view(e.what()).starts_with(kNoAdaptor) ? ENO_DATA_NOT_EXIST : ENO_DATA_RD_EXCEPTION;
}

}  // namespace

// ---- DownloadServer ---------------------------------------------------------------------------

DownloadServer::DownloadServer(std::shared_ptr<DownloadApi> api)
    : server_(new RZ_EpollServer(1)), api_(api) {
    server_->setLogSink([](int level, const std::string& text) {
        if (level == kiv::kLogError) {
            KIV_CLOG("logic", error) << text << std::endl;
        } else {
            KIV_CLOG("logic", debug) << text << std::endl;
        }
    });
}

// thread_ is set only by a successful bind, so an unbound server has nothing to stop. The stop
// request must come before the join, because the thread sits in waitForShutdown until then.
DownloadServer::~DownloadServer() {
    if (thread_) {
        server_->requestStop();
        if (thread_->joinable()) thread_->join();
    }
    thread_.reset();
    api_.reset();
}

bool DownloadServer::bind(int port) {
    kiv::RZ_EpollServer::BindAdapterPtr adapter;
    try {
        adapter = new RZ_EpollServer::BindAdapter(server_.get());
        adapter->setName(kAdapterName);
        adapter->setEndpoint("tcp -h 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(idleMs_));
        adapter->setMaxConnections(kMaxConnections);
        adapter->setHandle<SocketHandle>(1);
        // The downcast holds because the line above named SocketHandle as the handle type. The
        // pointer has to be set before bindAdapter, as runJob uses it without a null check.
        for (const auto& handle : adapter->getHandles()) static_cast<SocketHandle*>(handle.get())->setServer(this);
        adapter->setProtocol(RZ_EpollServer::takeAllParser);
        adapter->setAcceptHook([this](const AcceptInfo& peer) { return admit(peer); });
        server_->bindAdapter(adapter);
    } catch (const kiv::RZ_Exception& e) {
        KIV_CLOG("logic", error) << "DownloadServer bind port fail for: " << e.what() << std::endl;
        return false;
    } catch (...) {
        KIV_CLOG("logic", error) << "DownloadServer bind port fail unknown exception" << std::endl;
        return false;
    }
    // Assigned after everything above succeeded, so boundPort and openConnections keep answering 0
    // when a first bind fails.
    adapter_ = adapter;
    KIV_CLOG("logic", any) << "DownloadServer bind port ok at: " << adapter->getEndpoint().toString() << std::endl;
    auto server = server_;
    thread_ = std::make_shared<std::thread>([server] { server->waitForShutdown(); });
    return true;
}

int DownloadServer::sync(const std::string& table, int start_date, int end_date,
                         const std::vector<std::string>& symbols) {
    // The strong reference keeps the download object alive for the length of this call; the server
    // itself holds a weak one and does not extend its life. The -1 below travels to the client
    // like a normal result code.
    const std::shared_ptr<DownloadApi> api = api_.lock();
    if (!api) {
        consoleLine("download api not found!!!");
        return -1;
    }
    return api->sync_data(table, start_date, end_date, symbols, false);
}

uint16_t DownloadServer::boundPort() const {
    if (!adapter_) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(adapter_->getSocket().getfd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool DownloadServer::admit(const AcceptInfo& peer) {
    // A lookup that was set replaces the kernel one entirely; either way an empty answer leads to
    // refusal, not admission.
    const std::optional<uid_t> uid =
        peerUid_ ? peerUid_(peer) : loopbackPeerUid(peer.peerAddress, peer.peerPort, peer.localAddress, peer.localPort);
    if (!uid) {
        logRefusal(peer, "owner unknown");
        return false;
    }
    // Compared with the effective uid and with no exception for root: a peer of uid 0 is refused
    // unless this process runs as 0 too.
    if (*uid != ::geteuid()) {
        logRefusal(peer, "uid " + std::to_string(*uid));
        return false;
    }
    return true;
}

// One line per interval at most: a foreign process must not be able to flood the log.
void DownloadServer::logRefusal(const AcceptInfo& peer, const std::string& why) {
    std::string line;
    {
        std::lock_guard guard(refusalMutex_);
        const int64_t now = steadyMs();
        // Zero means nothing was logged yet, so the first refusal gets through. With refusals at
        // 1000, 5000 and 62000 ms, the first is logged, the second counted, and the third logged
        // with "1 more refused before".
        if (lastRefusalLogMs_ != 0 && now - lastRefusalLogMs_ < kRefusalLogIntervalMs) {
            ++refusalsUnlogged_;
            return;
        }
        line = "DownloadServer refused " + peer.peerAddress + ":" + std::to_string(peer.peerPort) + " (" + why +
               ", not uid " + std::to_string(::geteuid()) + ")";
        if (refusalsUnlogged_ > 0) line += ", " + std::to_string(refusalsUnlogged_) + " more refused before";
        lastRefusalLogMs_ = now;
        refusalsUnlogged_ = 0;
    }
    // Logging and the sink run after the mutex is released, so a slow writer does not hold up
    // another refusal's bookkeeping.
    KIV_CLOG("logic", error) << line << std::endl;
    if (refusalSink_) refusalSink_(line);
}

// ---- SocketHandle -----------------------------------------------------------------------------

void SocketHandle::initialize() {
    pool_ = std::make_shared<kiv::RZ_ThreadPool>();
    pool_->init(1);
    pool_->start();
}

void SocketHandle::finalize() {
    if (pool_) pool_->stop();
}

// Called from the handle thread and from the worker. The text has no terminator or newline: 0 is
// sent as one byte, -1 as two.
void SocketHandle::reply(const RecvContextPtr& context, int code) {
    RZ_EpollServer::SendContextPtr answer = context->makeReply();
    const std::string text = std::to_string(code);
    answer->buffer->bytes.assign(text.begin(), text.end());
    respond(answer);
}

void SocketHandle::handle(const RecvContextPtr& context) {
    // The state is made on a connection's first bytes and kept between calls, so a request split
    // over several reads can be put together.
    StatePtr& slot = connections_[context->uid];
    if (!slot) slot = std::make_shared<ConnectionState>();
    const StatePtr state = slot;
    const std::string_view bytes(context->buffer.data(), context->buffer.size());
    for (RequestAccumulator::Frame& frame : state->requests.feed(bytes)) {
        switch (frame.kind) {
            case RequestAccumulator::Kind::Incomplete:
            case RequestAccumulator::Kind::Ignored:
                break;
            case RequestAccumulator::Kind::Heartbeat:
                reply(context, 0);
                break;
            case RequestAccumulator::Kind::NotObject:
                reply(context, kDownloadBadRequest);
                break;
            case RequestAccumulator::Kind::TooLarge:
                reply(context, kDownloadBadRequest);
                requestClose(context);
                // Leaves the loop, so frames after the oversized one are dropped; the answer is
                // queued before the close is requested.
                return;
            case RequestAccumulator::Kind::Sync:
                handleSync(context, state, frame.json);
                break;
        }
    }
}

void SocketHandle::handleSync(const RecvContextPtr& context, const StatePtr& state, const std::string& json) {
    SyncRequest request;
    if (parseSyncRequest(json, request) != 0) {
        reply(context, kDownloadBadRequest);
        return;
    }
    consoleLine("succ!!! " + json);
    // One job per connection, and a bounded queue: a client cannot pile up work.
    if (state->jobActive.load(std::memory_order_acquire) ||
        pendingJobs_.load(std::memory_order_acquire) >= DownloadServer::kMaxPendingJobs) {
        reply(context, kDownloadBadRequest);
        return;
    }
    const std::string line = jobLine(request);
    queueJob(context, state, std::move(request));
    consoleLine(line);
}

void SocketHandle::queueJob(const RecvContextPtr& context, const StatePtr& state, SyncRequest request) {
    // Flag, count and holds are set before exec, because the worker may finish at once; set
    // afterwards, they would undo its release and leave the connection blocked.
    state->jobActive.store(true, std::memory_order_release);
    pendingJobs_.fetch_add(1, std::memory_order_acq_rel);
    setConnectionBusy(context, true);
    holdAnswer(context);  // a peer that half-closes after asking still gets the job's answer
    // The job owns copies of the context and state pointers, so both outlive a handleClose that
    // comes while it waits.
    pool_->exec([this, context, state, request = std::move(request)] { runJob(context, state, request); });
}

void SocketHandle::runJob(const RecvContextPtr& context, const StatePtr& state, const SyncRequest& request) {
    // Released after the reply is queued, even if making it throws: a peer that half-closed
    // would otherwise wait for its close until idle expiry.
    struct AnswerRelease {
        SocketHandle& handle;
        const RecvContextPtr& context;
        ~AnswerRelease() { handle.releaseAnswer(context); }
    } release{*this, context};
    int rc = ENO_DATA_RD_EXCEPTION;
    try {
        rc = server_->sync(request.table, static_cast<int>(request.startDate), static_cast<int>(request.endDate),
                           request.symbols);
        KIV_CLOG("logic", info) << jobLine(request) << std::endl;
    } catch (const std::exception& e) {
        rc = codeOfFailure(e);
        KIV_CLOG("logic", error) << "sync failed|" << request.table << "|" << rc << "|" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("logic", error) << "sync failed|" << request.table << "|unknown exception" << std::endl;
    }
    // Free the slot before the answer leaves, so the client's next request finds it free.
    setConnectionBusy(context, false);
    state->jobActive.store(false, std::memory_order_release);
    pendingJobs_.fetch_sub(1, std::memory_order_acq_rel);
    reply(context, rc);
}

void SocketHandle::handleClose(const RecvContextPtr& context) {
    // A job still queued or running keeps its own pointer to the state, so it can still clear the
    // flag after this.
    connections_.erase(context->uid);
    try {
        KIV_CLOG("logic", info) << "SocketHandle::handleClose : " << context->address << ":" << context->port
                                << std::endl;
    } catch (const std::exception& e) {
        KIV_CLOG("logic", error) << "SocketHandle::handleClose ex: " << e.what() << std::endl;
    }
}

}  // namespace Tavrin
