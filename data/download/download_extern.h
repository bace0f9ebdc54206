#pragma once
// The download object of a process that reads a cache owned by another process of its user
// (cache mode "socket://port/name"): synchronisations are sent to that process's download
// server on 127.0.0.1 (protocol: download_request.h), and the local read-only cache is caught up
// with the owner before sync_data returns, so a read right after sees the stored rows.
//
// One connection carries both the heartbeat (every 10 s, on the timer's worker) and the
// synchronisations (on the caller's thread); one exchange lock keeps their replies apart, and
// a heartbeat that falls due during a synchronisation is skipped.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/cache/local_cache.h"
#include "data/download/download_interface.h"
#include "framework/net/rz_tcp_client.h"
#include "framework/util/rz_timer.h"

namespace Tavrin {

class DownloadExternProxy : public ExternDownloadApi {
  public:
    static constexpr int kTimeoutMs = 60000;  // connecting, and a heartbeat's answer
    static constexpr int kHeartbeatMs = 10000;
    static constexpr size_t kReplyBytes = 1024;

    // Connects and checks the server; throws std::logic_error
    // "[ENO_DATA_NOT_READY]can't connect to download server at port[<port>]" when it does not
    // answer. The heartbeat then runs every heartbeatMs until release.
    explicit DownloadExternProxy(int port, int heartbeatMs = kHeartbeatMs);
    ~DownloadExternProxy() override;
    DownloadExternProxy(const DownloadExternProxy&) = delete;
    DownloadExternProxy& operator=(const DownloadExternProxy&) = delete;

    // Keeps the read-only cache for the catch-up after a synchronisation and for the records.
    int init(const std::shared_ptr<DataCacheProxy>& cache) override;

    // The server's result code (13 for an answer that is no number), or the negative transport
    // result. Waits as long as the connection lives: a synchronisation may take long.
    int sync_data(const std::string& table, int start_date, int end_date, const std::vector<std::string>& symbols,
                  bool force) override;
    // 9: the owner's records are not cleared from here.
    int clear_data(const std::string& tables) override;
    // Stored only: the owner's progress is not reported here.
    void register_spi(std::shared_ptr<DownloadSpi> spi) override;
    // The dates of the table's record in the local (read-only) cache.
    std::set<int> get_cache_dates(const std::string& table) override;
    // Stops the heartbeat and closes the connection; a waiting sync_data returns -5. A later
    // sync_data connects again.
    void release() override;

    // One "0" exchange; false after a transport failure. A synchronisation in progress makes it a
    // skipped (successful) heartbeat.
    bool heartbeat();

  private:
    // The framework's client, with a wait for the answer that ends only when the connection does.
    class Client : public kiv::RZ_TCPClient {
      public:
        // Before an exchange: closes a connection the server has closed, and drops bytes that
        // answer nothing asked.
        void dropStale();
        int awaitAnswer(const std::atomic<int>& releases, int seen, char* buffer, size_t& length);
    };

    Client client_;
    std::shared_ptr<DownloadSpi> spi_;
    std::shared_ptr<DataCacheProxy> cache_;
    std::shared_ptr<kiv::RZ_Timer> timer_;
    std::mutex exchangeMutex_;
    std::mutex timerMutex_;
    std::atomic<int> releases_{0};  // a release ends the wait of a synchronisation in progress
    int port_;
};

}  // namespace Tavrin
