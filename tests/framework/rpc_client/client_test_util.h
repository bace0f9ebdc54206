/*
 * Gives the tests real sockets to call against and ways to wait for what happens on them. Each
 * server gets a kernel-chosen loopback port from listenOn, starts a thread in its constructor and
 * polls in 50 ms slices until stop_ is set; its destructor joins that thread before closing the
 * listening descriptor. A test puts port() into an endpoint string, makes its calls with bytes and
 * callback, then blocks on Latch or waitFrames, whose waits are bounded and report a timeout as
 * false. FrameListener shares its records with the test under a mutex, while ConnectRelay gives
 * each accepted connection a further thread.
 */
#pragma once
// Loopback helpers for the RPC client tests: callbacks from lambdas, a latch, a TCP listener
// that keeps what it receives (and may answer, reset, or never answer), a UDP servant and a
// SOCKS5 relay. Everything listens on 127.0.0.1 only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/rpc/communicator.h"
#include "framework/rpc/servant_proxy.h"
#include "support/rpc/rpc_test_servant.h"

namespace rpctest {

// Adapts a lambda to the callback interface. The lambda runs on whichever thread dispatches the
// reply, so anything it captures by reference must outlive the call, and state shared with the
// test needs a lock or an atomic.
class FunctionCallback : public kiv::ServantProxyCallback {
  public:
    explicit FunctionCallback(std::function<void(kiv::ReqMessagePtr)> fn) : fn_(std::move(fn)) {}
    int onDispatch(kiv::ReqMessagePtr message) override {
        fn_(std::move(message));
        return 0;
    }

  private:
    std::function<void(kiv::ReqMessagePtr)> fn_;
};

inline kiv::ServantProxyCallbackPtr callback(std::function<void(kiv::ReqMessagePtr)> fn) {
    return kiv::ServantProxyCallbackPtr(new FunctionCallback(std::move(fn)));
}

// One-shot countdown: once the count reaches zero it stays there, so a wait that starts late
// returns at once, as does one on a latch built with zero.
class Latch {
  public:
    explicit Latch(size_t count) : count_(count) {}
    void countDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The check for zero keeps surplus calls from wrapping the unsigned count. Notifying under
        // the mutex means a waiter cannot return, and perhaps destroy the latch, until notify_all
        // has finished with cond_.
        if (count_ > 0 && --count_ == 0) cond_.notify_all();
    }
    bool wait(int ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and a count that hit zero before the wait began.
        // The result is false only if the count is still above zero when the time runs out.
        return cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t count_;
};

// The iterator pair copies exactly the characters of the string, with no terminator: "hello"
// becomes 5 bytes, and embedded zero bytes are kept.
inline std::vector<char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The port argument is output only. The zeroed address asks bind for port 0, so the kernel picks a
// free one and getsockname reads it back; tests therefore need no fixed ports. The backlog matters
// for stream sockets alone, and the caller owns the returned descriptor.
inline int listenOn(int type, uint16_t& port, int backlog = 128) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (type == SOCK_STREAM) ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Makes a blocking connect to loopback. It returns a descriptor the caller must close, or -1 with
// nothing left open.
inline int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string tcpEndpoint(uint16_t port, int timeout = 60000) {
    return "tcp -h 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(timeout);
}

// A TCP listener on a thread of its own. Every decoded request frame is counted and kept; the
// answer policy decides what goes back.
class FrameListener {
  public:
    enum Policy { Silent, ReplyThenReset, ReplyWrongId };

    explicit FrameListener(Policy policy) : policy_(policy) {
        fd_ = listenOn(SOCK_STREAM, port_);
        // Started in the constructor body, not the initializer list, because thread_ is declared
        // ahead of clients_, mutex_ and the other members that loop() uses.
        thread_ = std::thread([this] { loop(); });
    }
    ~FrameListener() {
        // The flag goes first, then the shutdown wakes a poll on the listening socket, so the join
        // need not wait out the slice. clients_ has no lock and belongs to the thread until it is
        // joined, so the remaining connections are closed only afterwards.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int fd : clients_) {
            if (fd >= 0) ::close(fd);
        }
    }
    uint16_t port() const { return port_; }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Counts frames over all connections since construction, so n is a running total and not a
    // number of new frames.
    bool waitFrames(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return frames_ >= n; });
    }
    std::vector<kiv::BasePacket> packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // Returns at most the first 64 bytes of the first non-empty read on any connection, taken
    // before framing, so a test can see what was sent even if it is no valid frame.
    std::string firstBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    void loop() {
        std::vector<pollfd> fds;
        // Runs parallel to clients_: pending[k] holds the unparsed bytes of clients_[k], and fds[k
        // + 1] is its poll entry. Entries are added to both together and never removed, which
        // keeps the indexes matched.
        std::vector<std::string> pending;
        while (!stop_) {
            // Rebuilt on every pass, since clients_ may have grown or had a slot set to -1. A
            // connection accepted below is not in this pass's list and is first read on the next
            // one.
            fds.assign(1, pollfd{fd_, POLLIN, 0});
            for (int c : clients_) fds.push_back(pollfd{c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents != 0) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                clients_.push_back(c);
                pending.emplace_back();
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[65536];
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                std::string& data = pending[i - 1];
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (first_.empty()) first_.assign(buffer, static_cast<size_t>(std::min<ssize_t>(n, 64)));
                }
                data.append(buffer, static_cast<size_t>(n));
                // TCP may split or join frames, so this takes out each complete one and leaves the
                // tail for the next read. The length prefix counts its own 4 bytes: with a length
                // of 14, bytes 4 to 13 are the packet and 14 bytes are erased.
                while (data.size() >= 4) {
                    uint32_t length = ntohl(*reinterpret_cast<const uint32_t*>(data.data()));
                    if (length < 4 || data.size() < length) break;
                    std::vector<char> packet(data.begin() + 4, data.begin() + length);
                    data.erase(0, length);
                    onFrame(fds[i].fd, packet);
                    // onFrame has closed this descriptor, so further frames already buffered must
                    // not be answered on it.
                    if (policy_ == ReplyThenReset) break;
                }
            }
        }
    }
    void onFrame(int fd, const std::vector<char>& packet) {
        kiv::BasePacket request;
        try {
            kiv::test::decodeRequest(packet, request);
        } catch (...) {
            // An undecodable frame is still counted and kept under this marker, so waitFrames does
            // not stall on it.
            request.funcName = "<undecodable>";
        }
        {
            // Recording comes before any reply is sent, so a test that has its answer already
            // finds the request in packets(). The lock is released before the socket work.
            std::lock_guard<std::mutex> lock(mutex_);
            ++frames_;
            packets_.push_back(request);
        }
        cond_.notify_all();
        if (policy_ == Silent) return;
        kiv::BasePacket response;
        response.version = 1;
        // With ReplyWrongId, request 7 is answered as 1007, which matches no call unless 1000
        // later ids are in flight too.
        response.requestId = request.requestId + (policy_ == ReplyWrongId ? 1000 : 0);
        response.buffer = request.buffer;
        std::vector<char> frame = kiv::test::encodeFrame(response);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (policy_ == ReplyWrongId) return;
        // Linger switched on with a time of zero makes close abort the connection with a reset
        // instead of the normal shutdown.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);  // RST right behind the reply
        // The slot is marked, not erased, because erasing it would shift the indexes shared with
        // pending. The destructor skips such slots too.
        for (auto& c : clients_) {
            if (c == fd) c = -1;  // poll skips it from now on
        }
    }

    Policy policy_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t frames_ = 0;
    std::vector<kiv::BasePacket> packets_;
    std::string first_;
};

// A UDP servant: answers "echo" datagrams with the body; "bad" gets a datagram that is no frame
// followed by the proper answer.
class UdpServant {
  public:
    UdpServant() {
        fd_ = listenOn(SOCK_DGRAM, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~UdpServant() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[65536];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            // Too short to hold the length prefix, which is dropped below without being checked,
            // since one datagram is one frame.
            if (n < 4) continue;
            std::vector<char> packet(buffer + 4, buffer + n);
            kiv::BasePacket request;
            try {
                kiv::test::decodeRequest(packet, request);
            } catch (...) {
                continue;
            }
            if (request.funcName == "bad") {
                // The prefix says 9 and 9 bytes are sent (4 of prefix, 5 of text, without the
                // terminator), so the length is right and only the content is no packet. It goes
                // out before the proper answer so the client meets it first.
                const char junk[] = "\x00\x00\x00\x09junk!";
                ::sendto(fd_, junk, 9, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
            kiv::BasePacket response;
            response.version = 1;
            response.requestId = request.requestId;
            response.buffer = request.buffer;
            auto frame = kiv::test::encodeFrame(response);
            ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A connect proxy relaying to 127.0.0.1 targets only: SOCKS4, SOCKS5 (no authentication, or
// user "u" / password "p" when asked) or HTTP CONNECT (Basic "u:p" when asked, else 407).
class ConnectRelay {
  public:
    enum Kind { Socks4, Socks5, HttpConnect };

    ConnectRelay(Kind kind, bool needUser) : kind_(kind), needUser_(needUser) {
        fd_ = listenOn(SOCK_STREAM, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~ConnectRelay() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // The accept thread must end before sessions_ is walked, as it is the one that appends to
        // that vector. Running relays see stop_ after at most one poll slice.
        thread_.join();
        ::close(fd_);
        for (auto& t : sessions_) t.join();
    }
    uint16_t port() const { return port_; }
    size_t tunnels() const { return tunnels_.load(); }

  private:
    // Blocks until exactly n bytes have arrived, and returns false if the peer closes or an error
    // comes first. For n of 0 it succeeds without reading, which lets empty fields through.
    static bool readN(int fd, char* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            sessions_.emplace_back([this, c] {
                // The handshakes return a connected target or -1. The session always closes c
                // itself, while relay() closes the target.
                int target = -1;
                switch (kind_) {
                    case Socks4: target = socks4(c); break;
                    case Socks5: target = socks5(c); break;
                    case HttpConnect: target = http(c); break;
                }
                if (target >= 0) relay(c, target);
                ::close(c);
            });
        }
    }
    int socks4(int c) {
        char req[8];
        if (!readN(c, req, 8) || req[1] != 1 || static_cast<uint8_t>(req[4]) != 127) return -1;
        char ch = 1;
        // Consumes the zero-terminated user field, whose length is not announced, so that it is
        // not relayed to the target as payload. It ends at the zero byte or when the connection
        // closes.
        while (ch != 0 && readN(c, &ch, 1)) {
        }
        // The port arrives high byte first: 0x1F, 0x90 gives 8080. The casts to uint8_t stop a
        // byte of 0x80 or more from being sign-extended.
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(req[2]) << 8) |
                                              static_cast<uint8_t>(req[3]));
        int t = connectTo(port);
        char reply[8] = {0, static_cast<char>(t < 0 ? 0x5B : 0x5A), 0, 0, 0, 0, 0, 0};
        ::send(c, reply, 8, MSG_NOSIGNAL);
        return t;
    }
    int socks5(int c) {
        char head[2];
        if (!readN(c, head, 2)) return -1;
        std::vector<char> methods(static_cast<size_t>(static_cast<uint8_t>(head[1])));
        if (!readN(c, methods.data(), methods.size())) return -1;
        char choice[2] = {5, static_cast<char>(needUser_ ? 2 : 0)};
        ::send(c, choice, 2, MSG_NOSIGNAL);
        if (needUser_) {
            char v[2];
            if (!readN(c, v, 2)) return -1;
            std::string user(static_cast<size_t>(static_cast<uint8_t>(v[1])), '\0');
            char pl = 0;
            if (!readN(c, user.data(), user.size()) || !readN(c, &pl, 1)) return -1;
            std::string pass(static_cast<size_t>(static_cast<uint8_t>(pl)), '\0');
            if (!readN(c, pass.data(), pass.size())) return -1;
            char status[2] = {1, static_cast<char>(user == "u" && pass == "p" ? 0 : 1)};
            ::send(c, status, 2, MSG_NOSIGNAL);
            if (status[1] != 0) return -1;
        }
        char req[4];
        char addr[6];
        // Only the IPv4 address type is accepted, so the remainder is a fixed 6 bytes: 4 of
        // address and 2 of port.
        if (!readN(c, req, 4) || req[3] != 1 || !readN(c, addr, 6)) return -1;
        if (static_cast<uint8_t>(addr[0]) != 127) return -1;
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(addr[4]) << 8) |
                                              static_cast<uint8_t>(addr[5]));
        int t = connectTo(port);
        char reply[10] = {5, static_cast<char>(t < 0 ? 5 : 0), 0, 1, 127, 0, 0, 1, 0, 0};
        ::send(c, reply, 10, MSG_NOSIGNAL);
        return t;
    }
    // Reads one byte at a time up to the blank line, because anything after it is already tunnel
    // payload and must stay in the socket for relay().
    int http(int c) {
        std::string request;
        char ch;
        while (request.find("\r\n\r\n") == std::string::npos && readN(c, &ch, 1)) request += ch;
        auto host = request.find("CONNECT 127.0.0.1:");
        if (host != 0) return -1;
        if (needUser_ && request.find("Basic dTpw") == std::string::npos) {
            const char denied[] = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
            ::send(c, denied, sizeof denied - 1, MSG_NOSIGNAL);
            return -1;
        }
        int t = connectTo(static_cast<uint16_t>(std::stoi(request.substr(18))));
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        const char bad[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        if (t < 0) ::send(c, bad, sizeof bad - 1, MSG_NOSIGNAL);
        else ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        return t;
    }
    // Copies bytes both ways, with 1 - i picking the opposite side. The end of either side ends
    // the whole tunnel, and a tunnel counts only once its target is connected.
    void relay(int c, int t) {
        tunnels_.fetch_add(1);
        pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        bool done = false;
        while (!stop_ && !done) {
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && !done; ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[65536];
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) done = true;
                else ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(t);
    }

    Kind kind_;
    bool needUser_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> tunnels_{0};
    std::thread thread_;
    std::vector<std::thread> sessions_;
};

}  // namespace rpctest
