#pragma once
// A raw loopback client and a download object double for the download server tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/data_api.h"

namespace server_test {

// One TCP connection to 127.0.0.1; answers are read with a generous safety limit only.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // One answer: the bytes of one read; empty when the server closed the connection (or after
    // the safety limit, which a passing run never reaches).
    std::optional<std::string> answer(int limitMs = 30000) {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, limitMs) <= 0) return std::nullopt;
        char buffer[1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // Ends the sending side; the answers may still come.
    void halfClose() { ::shutdown(fd_, SHUT_WR); }
    std::string exchange(const std::string& bytes) {
        if (!send(bytes)) return "<send failed>";
        return answer().value_or("<closed>");
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

struct SyncCall {
    std::string table;
    int start = 0;
    int end = 0;
    std::vector<std::string> symbols;
    bool force = false;
};

// Records each sync_data; answers `code`, raises `raise` when set, and holds a call while the
// gate is closed.
class RecordingApi : public Tavrin::DownloadApi {
  public:
    int sync_data(const std::string& table, int start, int end, const std::vector<std::string>& symbols,
                  bool force) override {
        std::unique_lock lock(mutex_);
        calls.push_back({table, start, end, symbols, force});
        ++running_;
        maxRunning = std::max(maxRunning, running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --running_;
        ++finished;
        changed_.notify_all();
        if (!raise.empty()) throw std::logic_error(raise);
        return code;
    }
    int clear_data(const std::string&) override { return 0; }
    void register_spi(std::shared_ptr<Tavrin::DownloadSpi>) override {}
    std::set<int> get_cache_dates(const std::string&) override { return {}; }
    void release() override {}

    void closeGate() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void openGate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` calls have started.
    void awaitCalls(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls.size() >= count; });
    }
    std::vector<SyncCall> callsSoFar() {
        std::lock_guard lock(mutex_);
        return calls;
    }

    void answer(int value, std::string raised = {}) {
        std::lock_guard lock(mutex_);
        code = value;
        raise = std::move(raised);
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return maxRunning;
    }

  private:
    int code = 0;
    std::string raise;
    int maxRunning = 0;
    int finished = 0;
    std::vector<SyncCall> calls;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool open_ = true;
};

}  // namespace server_test
