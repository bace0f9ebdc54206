/*
 * Forwards synchronisation requests to a download server on this machine and waits for its result
 * code, while a timer keeps checking that the server answers. heartbeat and sync_data share one
 * connection, and each runs its whole exchange under exchangeMutex_, stale bytes dropped first.
 * release ends a wait through the counter releases_, because the waiting thread holds that lock
 * the whole time. After a successful answer the local store catches up, so that later reads see
 * the new rows.
 */
#include "data/download/download_extern.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "common/eno_codes.h"
#include "data/download/download_request.h"
#include "framework/log/rz_log.h"

namespace Tavrin {

namespace {

// The answer as one int; 13 when it is not the decimal text of one.
int answerCode(const char* text, size_t length) {
    int code = 0;
    const auto [end, error] = std::from_chars(text, text + length, code);
    // The whole text must be the number: "0" gives 0, while "12x" stops before its end and an
    // empty answer has no digits, so both give 13.
    if (length == 0 || error != std::errc() || end != text + length) return ENO_DATA_RD_EXCEPTION;
    return code;
}

}  // namespace

// Waits in slices of one second with no overall limit. seen is the count of releases the caller
// read before it queued for the connection; a different count means release was called since, and
// the wait ends within about a slice.
int DownloadExternProxy::Client::awaitAnswer(const std::atomic<int>& releases, int seen, char* buffer, size_t& length) {
    for (;;) {
        const int fd = socket_.getfd();
        if (fd < 0) return RESULT_PEER_CLOSED;
        if (releases.load(std::memory_order_acquire) != seen) return fail(RESULT_PEER_CLOSED);
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, 1000);  // a slice, to notice release
        // EINTR is no failure: a signal cut the slice short, and the loop checks again and waits
        // on.
        if (ready < 0 && errno != EINTR) return fail(RESULT_WAIT_FAILED);
        if (ready > 0) return recv(buffer, length);
    }
}

void DownloadExternProxy::Client::dropStale() {
    const int fd = socket_.getfd();
    if (fd < 0) return;
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0) return;
    if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        close();
        return;
    }
    // Bytes before a request are the late answer of an exchange given up: they are no answer
    // to the next one.
    char discard[kReplyBytes];
    // Reads until the socket is empty (EAGAIN, the connection stays) or at its end (0, closed
    // below).
    for (ssize_t n; (n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT)) != 0;) {
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) close();
            return;
        }
    }
    close();  // the server closed it (after idle time, say): the exchange connects again
}

DownloadExternProxy::DownloadExternProxy(int port, int heartbeatMs) : port_(port) {
    client_.init("127.0.0.1", port, kTimeoutMs);
    // Checked before the timer exists, so a failed construction leaves no heartbeat running.
    if (!heartbeat()) {
        throw std::logic_error("[" + error_code_to_name(ENO_DATA_NOT_READY) + "]" +
                               "can't connect to download server at port[" + std::to_string(port) + "]");
    }
    timer_ = std::make_shared<kiv::RZ_Timer>();
    timer_->start(1);
    timer_->postRepeated(heartbeatMs, false, [this] { heartbeat(); });
}

DownloadExternProxy::~DownloadExternProxy() {
    // First, because the timer's callback uses this object: release stops it before the members
    // go.
    release();
    timer_.reset();
    cache_.reset();
    spi_.reset();
}

int DownloadExternProxy::init(const std::shared_ptr<DataCacheProxy>& cache) {
    cache_ = cache;
    return 0;
}

bool DownloadExternProxy::heartbeat() {
    std::unique_lock exchange(exchangeMutex_, std::try_to_lock);
    if (!exchange.owns_lock()) return true;  // a synchronisation holds the connection: it is alive
    char reply[kReplyBytes];
    size_t length = sizeof reply;
    client_.dropStale();
    const int rc = client_.sendRecv("0", 1, reply, length);
    if (rc != 0) {
        KIV_CLOG("logic", error) << "connect fail!!!" << std::endl;
        return false;
    }
    return true;
}

int DownloadExternProxy::sync_data(const std::string& table, int start_date, int end_date,
                                   const std::vector<std::string>& symbols, bool /*force*/) {
    const std::string request = buildSyncRequest(table, start_date, end_date, symbols);
    // Zeroed so that the failure log below prints empty text when no byte arrived.
    char reply[kReplyBytes] = {};
    size_t length = sizeof reply;
    int rc = 0;
    {
        // Read before the lock: a release that comes while this thread queues for it must count
        // too. Read afterwards, it would be taken as already seen, and release would have to wait
        // for the answer.
        const int seen = releases_.load(std::memory_order_acquire);
        std::lock_guard exchange(exchangeMutex_);
        client_.dropStale();
        rc = client_.send(request.data(), request.size());
        if (rc == 0) rc = client_.awaitAnswer(releases_, seen, reply, length);
    }
    if (rc < 0) {
        KIV_CLOG("logic", error) << "sync data fail:" << rc << ":" << std::string(reply, strnlen(reply, sizeof reply))
                                 << std::endl;
        return rc;
    }
    rc = answerCode(reply, length);
    if (rc == 0) {
        // The owner stored the rows; this process reads a secondary instance that follows it.
        if (auto local = std::dynamic_pointer_cast<LocalCacheProxy>(cache_)) {
            if (auto store = local->get_store()) store->catchUpNow();
        }
    }
    return rc;
}

int DownloadExternProxy::clear_data(const std::string& /*tables*/) { return ENO_DO_NOT_SUPPORT; }

void DownloadExternProxy::register_spi(std::shared_ptr<DownloadSpi> spi) { spi_ = std::move(spi); }

std::set<int> DownloadExternProxy::get_cache_dates(const std::string& table) {
    std::vector<TableSyncInfo> records;
    if (!cache_ || cache_->list_tables(records) != 0) return {};
    for (const TableSyncInfo& record : records) {
        if (record.name == table) return {record.dates.begin(), record.dates.end()};
    }
    return {};
}

void DownloadExternProxy::release() {
    // Counted before exchangeMutex_ is taken: a waiting sync_data holds that lock and gives up
    // early only when it sees the new count.
    releases_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard guard(timerMutex_);
        if (timer_) timer_->stop();
    }
    std::lock_guard exchange(exchangeMutex_);
    client_.close();
    // The read-only cache goes with the client, not with an exit handler after main.
    if (cache_) cache_->close();
}

}  // namespace Tavrin
