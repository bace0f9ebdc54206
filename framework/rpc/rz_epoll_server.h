#pragma once
// The epoll server: adapters (listening endpoints with their limits, receive queue and handler
// threads), network threads that own the connections, and handler threads that answer through
// their network thread's send queue.
//
//   accept loop (waitForShutdown) --accept--> NetThread (descriptor % threads) owns Connection
//   Connection --parsed packet--> adapter's receive queue --> Handle::handle
//   Handle::respond / requestClose --> NetThread send queue + notifier --> Connection
//
// Sockets are read and written only on their network thread; handler threads see contexts.
// Every close of a stream connection reaches the handlers exactly once as a close notice.
//
// A connection is read until the socket would block or its stream ends (registrations are
// edge-triggered, so nothing is left behind for an event that will not come). An end of stream
// travels behind the packets that came before it as an end mark. The server acts on the mark only
// once every request of the connection taken before it has been answered or has failed, whichever
// handler took it and however late it answers: the close follows those replies, so a peer that
// half-closed still gets its answers. A request counts as answered when its handler returns,
// unless the handler held its answer for later (Handle::holdAnswer, then releaseAnswer). Peers that stop reading are watched by the network thread's periodic pass
// (slow and growing-backlog rules) and bounded by the adapter's pending-bytes limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/base/rz_blocking_queue.h"
#include "framework/base/rz_handle.h"
#include "framework/base/rz_monitor.h"
#include "framework/base/rz_thread.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/net/rz_endpoint.h"
#include "framework/net/rz_epoller.h"
#include "framework/net/rz_network_buffer.h"
#include "framework/net/rz_socket.h"
#include "framework/rpc/rz_openssl.h"

namespace kiv {

class RollWrapperInterface;

class RZ_EpollServer : public RZ_HandleBase {
  public:
    enum CloseType { CLOSE_BY_CLIENT = 0, CLOSE_BY_SERVER = 1, CLOSE_BY_TIMEOUT = 2 };
    enum ConnectionKind { STREAM_CONNECTION = 0, DATAGRAM_CONNECTION = 1 };

    static constexpr unsigned kMaxThreads = 15;
    static constexpr uint32_t kUidSlotMask = 0x3fffff;
    static constexpr uint32_t kUidMagicMask = 0xffc00000;
    static constexpr int kMaxSlots = 0x3fffff;  // usable uid slots of one table
    static constexpr int kListenBacklog = 10240;
    static constexpr int kEpollSize = 10240;

    class AnswerLedger;
    class BindAdapter;
    class Connection;
    class ConnectionTable;
    class NetThread;
    class Handle;
    struct RecvContext;
    struct SendContext;

    using BindAdapterPtr = RZ_AutoPtr<BindAdapter>;
    using NetThreadPtr = RZ_AutoPtr<NetThread>;
    using HandlePtr = RZ_AutoPtr<Handle>;
    using RecvContextPtr = std::shared_ptr<RecvContext>;
    using SendContextPtr = std::shared_ptr<SendContext>;
    using PacketType = RZ_NetWorkBuffer::PACKET_TYPE;
    // Splits the receive buffer: 0 incomplete, 1 one packet moved into the vector, else invalid.
    using PacketParser = std::function<PacketType(RZ_NetWorkBuffer&, std::vector<char>&)>;
    // Sees the leading header bytes of a stream; its result is not used.
    using HeaderFilter = std::function<PacketType(PacketType, std::vector<char>&)>;
    // Where the server's lines go: level (kLogDebug, kLogInfo, kLogError, kLogKiv) and text.
    using LogSink = std::function<void(int, const std::string&)>;
    // Wall-clock milliseconds; replaceable so that tests can move time (expiry, send progress).
    using Clock = std::function<int64_t()>;
    // The TLS context sessions of ssl connections are made from.
    using SslContextPtr = RZ_OpenSSL::CTXPtr;

    static PacketType takeAllParser(RZ_NetWorkBuffer& in, std::vector<char>& out);
    static PacketType acceptHeaderFilter(PacketType type, std::vector<char>& header);

    // threadCount is clamped to 1..15.
    explicit RZ_EpollServer(unsigned int threadCount);
    ~RZ_EpollServer() override;
    RZ_EpollServer(const RZ_EpollServer&) = delete;
    RZ_EpollServer& operator=(const RZ_EpollServer&) = delete;

    // Opens the adapter's listener; throws RZ_Exception "bind name '<name>' conflicts." for a
    // name already bound, RZ_Socket_Exception when the socket cannot be opened.
    int bindAdapter(const BindAdapterPtr& adapter);
    // Starts handlers and network threads and runs the accept loop until requestStop.
    void waitForShutdown();
    // Idempotent; callable from any thread.
    void requestStop();
    bool isStopping() const { return stop_.load(std::memory_order_acquire); }

    // The thread owning a descriptor; null for a negative descriptor.
    NetThread* networkThreadFor(int fd) const;
    unsigned int getThreadCount() const { return threadCount_; }
    NetThread* getNetThread(unsigned int index) const { return netThreads_[index].get(); }
    const std::vector<BindAdapterPtr>& getAdapters() const { return adapters_; }

    bool acceptConnection(int listenFd, int family);
    void attachConnection(Connection* connection, int fd, ConnectionKind kind);

    void setLogSink(LogSink sink) { logSink_ = std::move(sink); }
    // Writes through one of the framework's loggers.
    void setLogger(RollWrapperInterface* logger);
    void logDebug(const std::string& text) const;
    void logInfo(const std::string& text) const;
    void logError(const std::string& text) const;
    void logFramework(const std::string& text) const;

    void setClock(Clock clock) { clock_ = std::move(clock); }
    int64_t nowMs() const;
    int64_t nowSec() const { return nowMs() / 1000; }

  private:
    void openListener(const RZ_Endpoint& endpoint, RZ_Socket& socket);
    void startHandlers();
    void stopHandlers();
    void createEpoll();
    void acceptLoop();
    void stopNetThreads();
    void log(int level, const std::string& text) const;

    std::vector<NetThreadPtr> netThreads_;
    unsigned int threadCount_;
    RZ_Epoller epoller_;
    RZ_Epoller::Notifier notifier_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopRequested_{false};
    RZ_ThreadMutex handlersLock_;  // starting and joining handlers come from two threads
    bool handlersStarted_ = false;
    bool netThreadsStopped_ = false;
    LogSink logSink_;
    Clock clock_;
    std::vector<BindAdapterPtr> adapters_;
    std::unordered_map<int, BindAdapterPtr> listeners_;
};

// One listening endpoint with its settings, receive queue and handler threads.
class RZ_EpollServer::BindAdapter : public RZ_HandleBase {
  public:
    // Local and peer address of an accepted connection, for the accept hook.
    struct AcceptInfo {
        std::string localAddress;
        uint16_t localPort = 0;
        std::string peerAddress;
        uint16_t peerPort = 0;
    };
    using AcceptHook = std::function<bool(const AcceptInfo&)>;

    struct DataQueue {
        BlockingQueue<RecvContextPtr> queue;
        RZ_ThreadLock monitor;
    };

    static constexpr int kDefaultMaxConnections = 1024;
    static constexpr int kDefaultQueueCapacity = 10240;
    static constexpr int kDefaultQueueTimeoutMs = 60000;
    static constexpr size_t kDefaultMinSendProgress = 1024;
    static constexpr size_t kDefaultMaxUnparsedBytes = 10485760;  // the frame cap
    static constexpr size_t kDefaultMaxPendingSendBytes = 64u << 20;

    explicit BindAdapter(RZ_EpollServer* server);
    ~BindAdapter() override;

    RZ_EpollServer* getServer() const { return server_; }
    void setName(const std::string& name);
    std::string getName() const;
    // Parses the endpoint text; throws RZ_EndpointParse_Exception.
    void setEndpoint(const std::string& text);
    RZ_Endpoint getEndpoint() const;
    void setMaxConnections(int limit) { maxConnections_ = limit; }
    int getMaxConnections() const { return maxConnections_; }
    void setQueueCapacity(int capacity) { queueCapacity_ = capacity; }
    int getQueueCapacity() const { return queueCapacity_; }
    void setQueueTimeout(int ms) { queueTimeoutMs_ = ms; }
    int getQueueTimeout() const { return queueTimeoutMs_; }
    void setPendingSendLimit(size_t bytes) { pendingSendLimit_ = bytes; }
    size_t getPendingSendLimit() const { return pendingSendLimit_; }
    void setMinSendProgress(size_t bytes) { minSendProgress_ = bytes; }
    size_t getMinSendProgress() const { return minSendProgress_; }
    // Unparsed bytes a connection may hold while its parser keeps answering "incomplete".
    void setMaxUnparsedBytes(size_t bytes) { maxUnparsedBytes_ = bytes; }
    size_t getMaxUnparsedBytes() const { return maxUnparsedBytes_; }
    // Reply bytes a connection may hold unsent; a send that leaves more closes the connection
    // (with an error line naming the peer). 0: unbounded.
    void setMaxPendingSendBytes(size_t bytes) { maxPendingSendBytes_ = bytes; }
    size_t getMaxPendingSendBytes() const { return maxPendingSendBytes_; }
    void setAllow(const std::vector<std::string>& patterns);
    void setDeny(const std::vector<std::string>& patterns);
    // 0: allow list first; anything else: deny list first.
    void setOrder(int order);
    bool isIpAllowed(const std::string& address) const;
    void setProtocol(PacketParser parser, int headerLength = 0,
                     HeaderFilter filter = acceptHeaderFilter);
    const PacketParser& getParser() const { return parser_; }
    const HeaderFilter& getHeaderFilter() const { return headerFilter_; }
    int getHeaderLength() const { return headerLength_; }
    void setSslContext(SslContextPtr context) { sslContext_ = std::move(context); }
    const SslContextPtr& getSslContext() const { return sslContext_; }
    // Sees every accepted connection after the allow/deny check; false refuses it.
    void setAcceptHook(AcceptHook hook) { acceptHook_ = std::move(hook); }
    const AcceptHook& getAcceptHook() const { return acceptHook_; }

    template <typename T>
    void setHandle(size_t count);
    HandlePtr getHandle(size_t index) const { return handles_.at(index); }
    const std::vector<HandlePtr>& getHandles() const { return handles_; }
    int getHandleCount() const { return handleCount_; }
    // Handlers run on the network thread that read the request, each thread using handle
    // (thread index modulo the handle count), instead of on threads of their own: no hand-over
    // to a handler thread and back, for handlers that answer at once and never block. The loop
    // hooks of the handles (tick, async and custom work) do not run then. Set before the
    // server starts.
    void setHandleOnNetThread(bool on) { handleOnNetThread_ = on; }
    bool getHandleOnNetThread() const { return handleOnNetThread_; }

    RZ_Socket& getSocket() { return socket_; }
    int currentConnections() const { return connections_.load(std::memory_order_acquire); }
    void addConnection() { connections_.fetch_add(1, std::memory_order_acq_rel); }
    void removeConnection() { connections_.fetch_sub(1, std::memory_order_acq_rel); }
    int64_t queueSize() const { return queueSize_.load(std::memory_order_acquire); }

    void enqueue(const RecvContextPtr& context);
    bool popRecvQueue(size_t handleIndex, RecvContextPtr& context);
    void waitOnQueue(size_t handleIndex, int ms);
    void wakeHandlers(size_t handleIndex);
    // Drops what is still queued: queued contexts hold the adapter, so this ends the cycle.
    void clearQueue();

  private:
    RZ_EpollServer* server_;
    mutable RZ_ThreadMutex lock_;  // name, endpoint, allow/deny
    std::string name_;
    RZ_Endpoint endpoint_;
    std::vector<std::string> allow_;
    std::vector<std::string> deny_;
    int order_ = 0;
    std::atomic<int> maxConnections_{kDefaultMaxConnections};
    std::atomic<int> queueCapacity_{kDefaultQueueCapacity};
    std::atomic<int> queueTimeoutMs_{kDefaultQueueTimeoutMs};
    std::atomic<size_t> pendingSendLimit_{0};
    std::atomic<size_t> minSendProgress_{kDefaultMinSendProgress};
    std::atomic<size_t> maxUnparsedBytes_{kDefaultMaxUnparsedBytes};
    std::atomic<size_t> maxPendingSendBytes_{kDefaultMaxPendingSendBytes};
    int headerLength_ = 0;
    PacketParser parser_ = takeAllParser;
    HeaderFilter headerFilter_ = acceptHeaderFilter;
    SslContextPtr sslContext_;
    AcceptHook acceptHook_;
    RZ_Socket socket_;
    std::atomic<int> connections_{0};
    std::atomic<int64_t> queueSize_{0};
    int handleCount_ = 0;
    bool handleOnNetThread_ = false;
    std::vector<HandlePtr> handles_;
    std::shared_ptr<DataQueue> queue_;
};

// One received packet, a close notice (closed true) or the end mark of a peer's stream
// (endOfStream true; the handler loop turns it into a close request once the connection's
// requests are answered, handlers never see it).
struct RZ_EpollServer::RecvContext : std::enable_shared_from_this<RecvContext> {
    uint32_t uid = 0;
    std::string address;
    uint16_t port = 0;
    int fd = -1;
    BindAdapterPtr adapter;
    std::vector<char> buffer;
    bool overload = false;
    bool closed = false;
    bool endOfStream = false;
    int closeType = CLOSE_BY_CLIENT;
    int64_t recvTimeStamp = 0;  // ms
    // The open requests of the connection (packets and the end mark of a stream connection).
    // Weak: the connection owns it, and a mark kept there must not keep it.
    std::weak_ptr<AnswerLedger> ledger;
    std::atomic<bool> handled{false};     // its handler returned (or failed) once
    std::atomic<bool> answerHeld{false};  // the handler answers later (Handle::holdAnswer)

    SendContextPtr makeReply();
    SendContextPtr makeClose();
};

// The requests of one stream connection not answered yet, and its end mark while it waits for
// them. The network thread counts a request before it queues it; a handler counts it done when
// it returns from it (or, for a held answer, when the answer is released). Whoever finds the
// count at zero with the mark there gets the mark, to ask for the close: a reply queued before
// a request counts done reaches the send queue before that close. Any thread; one mutex.
class RZ_EpollServer::AnswerLedger {
  public:
    void requestOpened();
    // The end mark to close with now, or null.
    RecvContextPtr requestDone();
    // The mark itself when no request is open; else null, and the mark waits here.
    RecvContextPtr streamEnded(const RecvContextPtr& mark);
    int64_t openRequests() const;
    bool holdsMark() const;  // the end mark waits for open requests

  private:
    mutable RZ_ThreadMutex mutex_;
    int64_t open_ = 0;
    RecvContextPtr mark_;
};

// One response ('s'), close request ('c'), idle-expiry mark ('b') or context for a handler that
// runs on the network thread ('h').
struct RZ_EpollServer::SendContext {
    SendContext(RecvContextPtr context, char command)
        : recv(std::move(context)), cmd(command),
          buffer(std::make_shared<RZ_NetWorkBuffer::Buffer>()) {}
    RecvContextPtr recv;
    char cmd;
    RZ_NetWorkBuffer::BufferPtr buffer;
    // Further pieces of the same response, sent right behind `buffer` without being joined to
    // it (a large body apart from its frame's head); a datagram joins them.
    std::vector<RZ_NetWorkBuffer::BufferPtr> more;
    bool busy = false;  // for 'b'
};

// One accepted stream connection, or the datagram listener of a udp adapter.
class RZ_EpollServer::Connection {
  public:
    // Results of flushPending, send and checkSendProgress.
    enum {
        FLUSH_OK = 0,
        PEER_GONE = -1,
        CLOSED_BY_USER = -2,
        BACKLOG_GROWS = -4,
        PEER_SLOW = -5,
        PENDING_ABOVE_LIMIT = -6,
    };
    // checkSendProgress: nothing is watched any more (the backlog went).
    static constexpr int kNotWatched = 1;
    // A discarded packet (receive queue above capacity) closes its connection.
    static constexpr int kPacketDiscarded = -3;
    static constexpr size_t kReadChunk = 8192;
    static constexpr size_t kMaxSendPieces = 64;  // queued pieces one write gathers
    static constexpr int kMaxFullReads = 101;
    static constexpr int64_t kProgressIntervalSec = 5;

    Connection(BindAdapter* adapter, int listenFd, int timeoutSec, int fd,
               const std::string& address, uint16_t port);
    Connection(BindAdapter* adapter, int listenFd);  // datagram
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads until the socket would block or the stream ends; an end of stream hands the
    // packets before it and then the end mark to the handlers (endStream). With
    // `stopAtShortRead` (the edge report carried no end of stream) a short read ends it: the
    // socket held no more, and later bytes raise a new report.
    int receiveStream(bool stopAtShortRead = false);
    // The peer's stream ended: parses what is buffered, then queues the end mark. Reading stops.
    int endStream(RZ_NetWorkBuffer& packets);
    bool streamEnded() const { return streamEnded_; }
    int receiveDatagrams();
    int parsePackets(RZ_NetWorkBuffer& buffer);
    // False when the overload rule discarded the context.
    bool insertRecvQueue(const RecvContextPtr& context);
    int send(const SendContextPtr& context);
    int flushPending();
    // The network thread's periodic pass: closes the 5-second progress interval of a
    // connection whose backlog is watched and applies the slow-peer and growing-backlog rules.
    // 0 to keep it, kNotWatched when no backlog is watched, negative to close it.
    int checkSendProgress(int64_t nowSec);
    void close();
    void allocateDatagramBuffer(size_t size);

    bool isDatagram() const { return listenFd_ == -1; }
    bool isSsl() const;
    int getfd() const { return fd_; }
    uint32_t getId() const { return uid_; }
    void setId(uint32_t uid) { uid_ = uid; }
    int getTimeout() const { return timeoutSec_; }
    const std::string& getIp() const { return address_; }
    uint16_t getPort() const { return port_; }
    BindAdapter* getBindAdapter() const { return adapter_.get(); }
    int64_t getRecordedExpiry() const { return expiry_; }
    void setRecordedExpiry(int64_t expiry) { expiry_ = expiry; }
    void setHeaderFilterLen(int length) { headerLength_ = length; }
    // closeType: what the close notice will say once the last pending byte is written.
    void setClosing(int closeType = CLOSE_BY_SERVER) {
        closing_ = true;
        closingType_ = closeType;
    }
    bool isClosing() const { return closing_; }
    // The close type for a negative send, flush or progress result.
    int closeTypeFor(int result) const {
        if (result == CLOSED_BY_USER) return closingType_;
        return result == PEER_GONE ? CLOSE_BY_CLIENT : CLOSE_BY_SERVER;
    }
    void setBusy(bool busy) { busy_ = busy; }
    bool isBusy() const { return busy_; }
    size_t pendingSendBytes() const { return pending_.length(); }
    RZ_NetWorkBuffer& recvBuffer() { return recv_; }
    RZ_NetWorkBuffer& pendingBuffer() { return pending_; }

    // TLS: the session of an ssl connection, and the responses that wait for its handshake.
    void setSession(std::shared_ptr<RZ_OpenSSL> session) { session_ = std::move(session); }
    const std::shared_ptr<RZ_OpenSSL>& getSession() const { return session_; }
    bool isHandshaking() const;
    void deferUntilHandshake(const SendContextPtr& context) { deferred_.push_back(context); }
    // Sends what waited for the handshake; the first negative send result, else 0.
    int sendDeferred();

  private:
    RZ_EpollServer* server() const;
    std::string peerText() const;
    void rearm();
    // Plain bytes go to the receive buffer; TLS records through the session, whose plaintext
    // buffer then holds the packets.
    int takeStreamBytes(const char* data, size_t length, RZ_NetWorkBuffer*& packets);
    int sendEncrypted(const SendContextPtr& context);
    void closeSession();
    void watchBacklog(size_t sent);
    int refuseAbovePendingLimit();

    int64_t expiry_;
    BindAdapterPtr adapter_;
    int fd_;
    bool ownsFd_;
    uint32_t uid_ = 0;
    int listenFd_;
    bool sslEndpoint_ = false;  // the adapter's endpoint when the connection was accepted
    int timeoutSec_;
    std::string address_;
    uint16_t port_ = 0;
    RZ_NetWorkBuffer recv_;
    RZ_NetWorkBuffer pending_;
    size_t sentInInterval_ = 0;
    int64_t lastProgressCheck_ = 0;
    bool intervalOpen_ = false;
    std::vector<std::pair<size_t, size_t>> sendHistory_;
    int headerLength_ = 0;
    bool closing_ = false;
    int closingType_ = CLOSE_BY_SERVER;
    bool streamEnded_ = false;
    bool busy_ = false;
    std::unique_ptr<char[]> datagramBuffer_;
    size_t datagramBufferSize_ = 65536;
    std::shared_ptr<RZ_OpenSSL> session_;
    std::vector<SendContextPtr> deferred_;
    std::shared_ptr<AnswerLedger> ledger_;  // stream connections only
};

// uid -> connection of one network thread, ordered by expiry.
class RZ_EpollServer::ConnectionTable {
  public:
    explicit ConnectionTable(NetThread* owner) : owner_(owner) {}
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    void init(uint32_t size, uint32_t threadNumber, int64_t nowSec);
    uint32_t allocateUid();
    void add(Connection* connection, int64_t expiry);
    void refresh(uint32_t uid, int64_t expiry);
    void checkTimeouts(int64_t nowSec);
    void remove(uint32_t uid);
    Connection* get(uint32_t uid) const;
    uint32_t getMagic() const { return magic_; }
    size_t freeCount() const;
    size_t size() const { return size_; }

  private:
    using ExpiryMap = std::multimap<int64_t, uint32_t>;
    struct Slot {
        Connection* connection = nullptr;
        ExpiryMap::iterator expiry;
    };
    void removeLocked(uint32_t uid);

    NetThread* owner_;
    mutable RZ_ThreadMutex mutex_;
    uint32_t size_ = 0;
    std::vector<Slot> slots_;
    std::deque<uint32_t> free_;
    ExpiryMap expiries_;
    int64_t lastCheck_ = 0;
    uint32_t magic_ = 0;
};

class RZ_EpollServer::NetThread : public RZ_Thread, public RZ_HandleBase {
  public:
    static constexpr size_t kDatagramBufferSize = 65536;
    static constexpr int kWaitMs = 1000;

    NetThread(RZ_EpollServer* server, unsigned int index);
    ~NetThread() override;

    void run() override;
    void addTcpConnection(Connection* connection);
    void addDatagramConnection(Connection* connection);
    void attachDatagramListeners(const std::unordered_map<int, BindAdapterPtr>& listeners);
    void processNet(const epoll_event& event);
    void queueSend(const SendContextPtr& context);
    void queueClose(const RecvContextPtr& context);
    // Marks the connection busy (idle expiry passes it by) or idle again.
    void queueBusy(const RecvContextPtr& context, bool busy);
    void closeConnection(Connection* connection, bool eraseFromTable, int closeType);
    void drainSendQueue();
    void terminate();
    // A context for an adapter whose handlers run here: handled once the current event is done,
    // when no connection is in the middle of a read. From another thread (the accept loop
    // closing a connection whose TLS could not start) it travels through the send queue.
    void deferToHandler(const RecvContextPtr& context);

    RZ_EpollServer* getServer() const { return server_; }
    unsigned int getIndex() const { return index_; }
    RZ_Epoller& getEpoller() { return epoller_; }
    ConnectionTable& getTable() { return table_; }
    int64_t getThreadId() const { return threadId_.load(std::memory_order_acquire); }
    // Re-registers a connection for readable and writable, which reports it afresh.
    void rearm(int fd, uint32_t uid);
    // A connection whose unsent backlog the periodic pass watches (own thread only).
    void watchSendProgress(uint32_t uid) { progressWatched_.insert(uid); }
    // Closes the progress intervals due; runs beside the idle expiry, at most once a second.
    void checkSendProgress(int64_t nowSec);
    // Periodic passes run so far (tests wait on it after moving the clock).
    uint64_t periodicPasses() const { return periodicPasses_.load(std::memory_order_acquire); }

  private:
    bool onOwnThread() const;
    // Creates the session of an ssl connection and sends its first handshake flight; false
    // (with its line) when there is no context or the first step fails.
    bool startTls(Connection* connection);
    void queueItem(const SendContextPtr& item);
    void handleSendItem(Connection* connection, const SendContextPtr& item);
    void refreshAfterSend(Connection* connection, int result);
    void registerConnection(Connection* connection);
    void runDeferredHandlers();

    RZ_EpollServer* server_;
    std::atomic<int64_t> threadId_{0};
    unsigned int index_;
    RZ_Epoller epoller_;
    RZ_Epoller::Notifier notifier_;
    std::atomic<bool> stop_{false};
    ConnectionTable table_;
    BlockingQueue<SendContextPtr> sendQueue_;
    std::atomic<bool> wakeUpPending_{false};
    std::vector<RecvContextPtr> handlerContexts_;  // own thread only
    std::unordered_set<uint32_t> progressWatched_;  // own thread only
    int64_t lastProgressPass_ = 0;
    std::atomic<uint64_t> periodicPasses_{0};
};

// Base of handler threads: takes contexts from the adapter's queue and answers them.
class RZ_EpollServer::Handle : public RZ_Thread, public RZ_HandleBase {
  public:
    Handle() = default;
    ~Handle() override = default;

    void setEnv(RZ_EpollServer* server, BindAdapter* adapter, int index) {
        server_ = server;
        adapter_ = adapter;
        index_ = index;
    }
    RZ_EpollServer* getEpollServer() const { return server_; }
    BindAdapter* getBindAdapter() const { return adapter_; }
    int getHandleIndex() const { return index_; }
    void setWaitTime(int ms) { waitTimeMs = ms; }

    void run() override;
    virtual void onThreadStart() {}
    virtual void wakeUp();
    virtual void tick() {}
    virtual void handleImp();
    virtual void handle(const RecvContextPtr& context) = 0;
    virtual void handleTimeout(const RecvContextPtr& context);
    virtual void handleClose(const RecvContextPtr& /*context*/) {}
    virtual void handleOverload(const RecvContextPtr& context);
    virtual void processAsyncWork() {}
    virtual void processCustomWork(bool /*beforeQueue*/) {}
    virtual void onLoopStart() {}
    virtual void onLoopStop() {}
    virtual bool adapterQueueEmpty() const;
    virtual bool extraSourcesEmpty() const { return true; }

    // Handles one context on the calling (network) thread, as the loop would.
    void handleHere(const RecvContextPtr& context);

    void respond(const SendContextPtr& context);
    void requestClose(const RecvContextPtr& context);
    // The request is answered later, off this call (a job on another thread): the end of the
    // peer's stream waits for releaseAnswer instead of the return of handle. Once per request,
    // from within handle (after it returns the close may already be on its way, and the hold is
    // refused with an error line); releaseAnswer, from any thread, follows the answer's respond
    // (or the request's failure).
    void holdAnswer(const RecvContextPtr& context);
    void releaseAnswer(const RecvContextPtr& context);
    // While busy, idle expiry passes the connection by (a long job on its behalf).
    void setConnectionBusy(const RecvContextPtr& context, bool busy);

  protected:
    int waitTimeMs = 100;

  private:
    void dispatch(const RecvContextPtr& context);
    // The handler is done with a request (answered, held or failed).
    void requestHandled(const RecvContextPtr& context);
    // A share of the request's answer is done: the end mark waiting for it may go now.
    void answerDone(const RecvContextPtr& context);

    RZ_EpollServer* server_ = nullptr;
    BindAdapter* adapter_ = nullptr;
    int index_ = 0;
};

template <typename T>
void RZ_EpollServer::BindAdapter::setHandle(size_t count) {
    if (!handles_.empty()) {
        server_->logError("[BindAdapter::setHandle] handle is not empty!");
        return;
    }
    handleCount_ = static_cast<int>(count);
    queue_ = std::make_shared<DataQueue>();
    for (size_t i = 0; i < count; ++i) {
        HandlePtr handle = new T();
        handle->setEnv(server_, this, static_cast<int>(i));
        handles_.push_back(handle);
    }
}

}  // namespace kiv
