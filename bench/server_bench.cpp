// Echo round trips over 64 loopback connections: the epoll server (one network thread, each
// request crossing to a handler thread and back) against a hand-written single-thread epoll
// echo loop with the same framing (4-byte big-endian length counting itself, then the body).
// One client thread keeps one request in flight per connection; items/s is round trips per
// second, p99_us the 99th percentile round-trip time of the iteration.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/rpc/rz_epoll_server.h"

namespace {

using kiv::RZ_EpollServer;
using kiv::RZ_NetWorkBuffer;
using Clock = std::chrono::steady_clock;

// Compares two echo servers by driving either one with the same client. echoRoundTrips first
// builds the server, whose constructor binds a free loopback port and starts a thread, then a
// Client that opens 64 connections to that port. Each timed iteration is one Client::run, which
// sends one frame per connection and follows each complete echo with the next request until every
// connection has used its quota. ServerUnderTest hands requests to EchoHandle, while HandLoop
// sends the received bytes straight back. The connections outlive an iteration, so a run has to
// leave no reply in flight.
constexpr int kConnections = 64;
// One iteration makes 64 * 200 = 12,800 round trips, which is also the number of samples behind
// p99_us.
constexpr int kTripsPerConnection = 200;
constexpr size_t kBody = 60;

// Both servers bind port 0, so the real port is known only after the bind and is read back from
// the socket.
uint16_t boundPort(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

std::vector<char> makeFrame() {
    std::vector<char> frame(4 + kBody, 'q');
    // The length counts its own four bytes: a 60-byte body travels as a 64-byte frame whose prefix
    // says 64.
    uint32_t length = htonl(static_cast<uint32_t>(frame.size()));
    std::memcpy(frame.data(), &length, 4);
    return frame;
}

// Needs four readable bytes at p. The memcpy allows any alignment, as a frame can start anywhere
// in a receive buffer.
uint32_t frameLength(const char* p) {
    uint32_t length;
    std::memcpy(&length, p, 4);
    return ntohl(length);
}

// ---- the epoll server ------------------------------------------------------------------

class EchoHandle : public RZ_EpollServer::Handle {
  public:
    void handle(const RZ_EpollServer::RecvContextPtr& context) override {
        auto reply = context->makeReply();
        std::vector<char>& bytes = reply->buffer->bytes;
        // The prefix is rebuilt from the new total, so a 60-byte request buffer gives a 64-byte
        // reply, the size Client::run waits for.
        bytes.resize(4 + context->buffer.size());
        uint32_t length = htonl(static_cast<uint32_t>(bytes.size()));
        std::memcpy(bytes.data(), &length, 4);
        std::memcpy(bytes.data() + 4, context->buffer.data(), context->buffer.size());
        respond(reply);
    }
};

struct ServerUnderTest {
    ServerUnderTest() {
        server = new RZ_EpollServer(1);
        adapter = new RZ_EpollServer::BindAdapter(server.get());
        adapter->setName("echo");
        adapter->setEndpoint("tcp -h 127.0.0.1 -p 0 -t 60000");
        adapter->setProtocol([](RZ_NetWorkBuffer& in, std::vector<char>& out) {
            return in.parseLengthPrefixed(out, 5, 0xA00000);
        });
        adapter->setHandle<EchoHandle>(1);
        port = boundPort(server->bindAdapter(adapter));
        // Started last, once the port is known; the thread uses this object, so the destructor has
        // to join it before the members go.
        thread = std::thread([this] { server->waitForShutdown(); });
    }
    ~ServerUnderTest() {
        server->requestStop();
        thread.join();
    }
    kiv::RZ_AutoPtr<RZ_EpollServer> server;
    RZ_EpollServer::BindAdapterPtr adapter;
    uint16_t port = 0;
    std::thread thread;
};

// ---- the hand-written loop -------------------------------------------------------------

struct HandLoop {
    HandLoop() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The zeroed address leaves sin_port at 0, which lets the kernel choose a free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1024);
        port = boundPort(listener);
        // Gives the destructor a way to wake epoll_wait, which otherwise blocks without a timeout.
        stopFd = ::eventfd(0, EFD_NONBLOCK);
        thread = std::thread([this] { run(); });
    }
    ~HandLoop() {
        // Any non-zero count makes stopFd readable. The join comes before the closes so that the
        // loop never works on a closed descriptor.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
        thread.join();
        ::close(listener);
        ::close(stopFd);
    }
    void run() {
        int ep = ::epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
        ev.data.fd = stopFd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &ev);
        // Indexed by descriptor number, so descriptors must stay below 65,536. Each slot holds the
        // bytes of a frame that is not complete yet.
        std::vector<std::string> pending(65536);
        std::vector<int> open;
        epoll_event events[256];
        char chunk[8192];
        for (;;) {
            int n = ::epoll_wait(ep, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == stopFd) {
                    for (int c : open) ::close(c);
                    ::close(ep);
                    return;
                }
                if (fd == listener) {
                    // One accept per event is enough: epoll is level-triggered here and reports
                    // the listener again while connections wait.
                    int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) continue;
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    open.push_back(c);
                    continue;
                }
                std::string& in = pending[static_cast<size_t>(fd)];
                ssize_t got;
                while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) in.append(chunk, static_cast<size_t>(got));
                // Whole frames go straight back; the answers are small, so one send suffices.
                size_t used = 0;
                // Stops at the first incomplete frame, and reads a length only when four bytes are
                // there. With 150 bytes of 64-byte frames, used goes to 64, then 128; the 22 bytes
                // left are short of 64, so 128 are sent and 22 stay for the next event.
                while (in.size() - used >= 4 && in.size() - used >= frameLength(in.data() + used))
                    used += frameLength(in.data() + used);
                if (used > 0) {
                    ::send(fd, in.data(), used, MSG_NOSIGNAL);
                    in.erase(0, used);
                }
            }
        }
    }
    int listener = -1;
    int stopFd = -1;
    uint16_t port = 0;
    std::thread thread;
};

// ---- the client ------------------------------------------------------------------------

struct Client {
    explicit Client(uint16_t port) {
        ep = ::epoll_create1(0);
        for (int i = 0; i < kConnections; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Turns off Nagle's algorithm, so a small request is not held back waiting for an
            // acknowledgement.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            // Carries the connection's index, not its descriptor, so that an event leads straight
            // to the per-connection arrays in run.
            ev.data.u32 = static_cast<uint32_t>(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
        }
    }
    ~Client() {
        for (int fd : fds) ::close(fd);
        ::close(ep);
    }
    // Runs kTripsPerConnection round trips on every connection; latencies in microseconds.
    bool run(std::vector<double>& latencies) {
        const std::vector<char> frame = makeFrame();
        std::vector<Clock::time_point> sentAt(kConnections);
        std::vector<int> left(kConnections, kTripsPerConnection);
        std::vector<size_t> buffered(kConnections, 0);
        int active = kConnections;
        for (int i = 0; i < kConnections; ++i) {
            sentAt[i] = Clock::now();
            ::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        epoll_event events[kConnections];
        char chunk[4096];
        while (active > 0) {
            // Ten seconds without any event, or an error, ends the run as failed instead of
            // hanging the benchmark.
            int n = ::epoll_wait(ep, events, kConnections, 10000);
            if (n <= 0) return false;
            for (int e = 0; e < n; ++e) {
                int i = static_cast<int>(events[e].data.u32);
                ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
                if (got <= 0) return false;
                buffered[i] += static_cast<size_t>(got);
                // TCP may deliver a reply in pieces: 40 bytes wait here, and 24 more complete the
                // 64. With one request in flight, nothing of a later reply can be mixed in.
                if (buffered[i] < frame.size()) continue;
                buffered[i] -= frame.size();
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sentAt[i]).count());
                // A finished connection sends nothing more, so when active reaches 0 every reply
                // has been read and the next run starts on quiet connections.
                if (--left[i] == 0) {
                    --active;
                    continue;
                }
                // The clock is read before the send, so the latency includes the cost of sending.
                sentAt[i] = Clock::now();
                ::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
            }
        }
        return true;
    }
    int ep = -1;
    std::vector<int> fds;
};

template <typename Server>
void echoRoundTrips(benchmark::State& state) {
    // Declared before the client, so it is destroyed after it: the client's sockets close first,
    // then the server stops.
    Server server;
    Client client(server.port);
    std::vector<double> latencies;
    for (auto _ : state) {
        // Only the last iteration's samples survive to the percentile below.
        latencies.clear();
        if (!client.run(latencies)) {
            state.SkipWithError("connection failed");
            return;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.SetItemsProcessed(state.iterations() * kConnections * kTripsPerConnection);
    // Needs the sorted order. For 12,800 samples the index is 12,672, which leaves 127 samples
    // above it.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void BM_EchoEpollServer(benchmark::State& state) {
    echoRoundTrips<ServerUnderTest>(state);
}
void BM_EchoHandWrittenLoop(benchmark::State& state) {
    echoRoundTrips<HandLoop>(state);
}

// Wall time is used because the server works on other threads, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_EchoEpollServer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoHandWrittenLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
