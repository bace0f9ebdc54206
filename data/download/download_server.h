#pragma once
// The local download server: the process that owns the cache serves the synchronisation
// requests of the other processes of its user on 127.0.0.1 (protocol: download_request.h).
//
// Threads: the server thread (the epoll server's accept loop), one network thread, one handle
// thread (SocketHandle: framing, heartbeats and malformed requests answered at once, jobs
// queued) and one worker thread that runs the synchronisations one after another, so the
// download object sees one caller at a time while heartbeats are still answered.
//
// Only connections whose peer socket belongs to this process's user are accepted: another local
// user must not make the owner download. A job runs against the server that received it, and
// its connection is exempt from the idle close while the job is queued or running, and a peer
// that half-closes after asking gets the job's answer before the close (the answer is held).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "data/download/download_request.h"
#include "framework/rpc/rz_epoll_server.h"
#include "framework/util/rz_thread_pool.h"
#include "tavrin/data_api.h"
#include "tavrin/download_server_api.h"

namespace Tavrin {

class DownloadServer : public DownloadServerApi {
  public:
    static constexpr const char* kAdapterName = "SocketAdapter";
    static constexpr int kDefaultIdleMs = 60000;
    static constexpr int kMaxConnections = 10260;
    static constexpr int kMaxPendingJobs = 64;  // queued or running, over all connections
    static constexpr int64_t kRefusalLogIntervalMs = 60000;

    using AcceptInfo = kiv::RZ_EpollServer::BindAdapter::AcceptInfo;
    using PeerUidLookup = std::function<std::optional<uid_t>(const AcceptInfo&)>;
    using LineSink = std::function<void(const std::string&)>;

    explicit DownloadServer(std::shared_ptr<DownloadApi> api);
    ~DownloadServer() override;
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    // Listens on 127.0.0.1:port and serves on its own threads; false (with its error line) when
    // the port is taken or the server is already bound.
    bool bind(int port) override;
    // sync_data of the download object with force false; -1 when the object is gone.
    int sync(const std::string& table, int start_date, int end_date, const std::vector<std::string>& symbols);

    // ---- settings, before bind -----------------------------------------------------------------
    // Seconds of silence after which a connection without a job is closed (at least 2 s).
    void setIdleTimeoutMs(int ms) { idleMs_ = ms; }
    // Who owns a connection's peer socket (default: the kernel's socket tables).
    void setPeerUidLookup(PeerUidLookup lookup) { peerUid_ = std::move(lookup); }
    // Where refusal lines go besides the "logic" log (tests count them).
    void setRefusalSink(LineSink sink) { refusalSink_ = std::move(sink); }

    // The port listened on (the system's choice when bound to 0), 0 before bind.
    uint16_t boundPort() const;
    // Connections open on the listening adapter.
    int openConnections() const { return adapter_ ? adapter_->currentConnections() : 0; }
    // The accept hook: true for a loopback peer of our own uid.
    bool admit(const AcceptInfo& peer);

  private:
    void logRefusal(const AcceptInfo& peer, const std::string& why);

    kiv::RZ_AutoPtr<kiv::RZ_EpollServer> server_;
    std::weak_ptr<DownloadApi> api_;
    std::shared_ptr<std::thread> thread_;
    kiv::RZ_EpollServer::BindAdapterPtr adapter_;
    int idleMs_ = kDefaultIdleMs;
    PeerUidLookup peerUid_;
    LineSink refusalSink_;
    std::mutex refusalMutex_;
    int64_t lastRefusalLogMs_ = 0;
    int64_t refusalsUnlogged_ = 0;
};

// The handle thread of the server: frames each connection's bytes into requests, answers
// heartbeats and malformed requests, and queues synchronisations on its one worker.
class SocketHandle : public kiv::RZ_EpollServer::Handle {
  public:
    void setServer(DownloadServer* server) { server_ = server; }

    void initialize();
    void finalize();
    void onThreadStart() override { initialize(); }
    void onLoopStop() override { finalize(); }
    void handle(const kiv::RZ_EpollServer::RecvContextPtr& context) override;
    void handleClose(const kiv::RZ_EpollServer::RecvContextPtr& context) override;
    // Sends the decimal text of code on the request's connection.
    void reply(const kiv::RZ_EpollServer::RecvContextPtr& context, int code);

  private:
    struct ConnectionState {
        RequestAccumulator requests;
        std::atomic<bool> jobActive{false};  // cleared by the worker before it replies
    };
    using StatePtr = std::shared_ptr<ConnectionState>;

    void handleSync(const kiv::RZ_EpollServer::RecvContextPtr& context, const StatePtr& state, const std::string& json);
    void queueJob(const kiv::RZ_EpollServer::RecvContextPtr& context, const StatePtr& state, SyncRequest request);
    void runJob(const kiv::RZ_EpollServer::RecvContextPtr& context, const StatePtr& state,
                const SyncRequest& request);

    DownloadServer* server_ = nullptr;
    std::shared_ptr<kiv::RZ_ThreadPool> pool_;
    std::unordered_map<uint32_t, StatePtr> connections_;  // handle thread only
    std::atomic<int> pendingJobs_{0};
};

}  // namespace Tavrin
