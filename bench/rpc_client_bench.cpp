// The RPC client against the loopback test servant: synchronous 64-byte echo from 1 and 16
// threads (calls/s with p50/p99 per thread), a burst of 10,000 asynchronous calls that must all
// complete, and 8 MiB replies next to a plain loopback TCP transfer of the same size. Where their
// development files are installed, gRPC 1.51's sync-stub unary echo and Thrift 0.17's synchronous
// client against a threaded server (framed, binary protocol) run alongside with the same payload
// and threads, and each peer's server also builds an 8 MiB reply per call.
// TAVRIN_BENCH_NETTHREAD sets the client's "netthread" property (default 2),
// TAVRIN_BENCH_SERVER_NETTHREAD the servant's network threads (default 15).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/rpc/communicator.h"
#include "tests/support/rpc/rpc_test_servant.h"
#if TAVRIN_BENCH_GRPC
#include "grpc_peer.h"
#endif
#if TAVRIN_BENCH_THRIFT
#include "thrift_peer.h"
#endif

namespace {

constexpr size_t kBigReply = 8 * 1024 * 1024;

kiv::test::RpcTestServant& servant() {
    static kiv::test::RpcTestServant* instance = [] {
        kiv::test::RpcTestServant::Options options;
        // Answered on the network threads, the way the peers' servers answer on the thread that
        // read the request; nothing kept per request.
        // As many threads as the server takes (15), about one per connection at 16 calling
        // threads, as Thrift's threaded server gives each connection a thread of its own; the
        // connections land on them by descriptor modulo the count.
        options.handlers = 15;
        const char* serverThreads = std::getenv("TAVRIN_BENCH_SERVER_NETTHREAD");
        options.netThreads = serverThreads ? std::atoi(serverThreads) : 15;
        options.handleOnNetThread = true;
        options.recordRequests = false;
        auto* s = new kiv::test::RpcTestServant(options);
        s->start();
        return s;
    }();
    return *instance;
}

kiv::ServantProxy* proxy() {
    static kiv::ServantProxy* p = [] {
        const char* threads = std::getenv("TAVRIN_BENCH_NETTHREAD");
        kiv::Communicator::getInstance()->setProperty("netthread", threads ? threads : "2");
        kiv::ServantProxy* sp = kiv::Communicator::getInstance()->stringToProxy(
            "Bench.Server.Echo@" + servant().endpoint());
        sp->setSyncTimeout(30000);
        sp->setAsyncTimeout(30000);
        return sp;
    }();
    return p;
}

void reportEchoLatency(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SyncEcho64(benchmark::State& state) {
    kiv::ServantProxy* p = proxy();
    const std::vector<char> body(64, 'e');
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = p->invokeSync(0, "echo", body);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    reportEchoLatency(state, micros);
}
BENCHMARK(BM_SyncEcho64)->Threads(1)->Threads(16)->UseRealTime();

#if TAVRIN_BENCH_GRPC
// The peer: gRPC's unary echo of the same 64 bytes through the sync stub, all threads sharing one
// channel as a gRPC client would.
void BM_GrpcSyncEcho64(benchmark::State& state) {
    tavrin::bench::BenchPeer::Stub& stub = tavrin::bench::GrpcPeer::instance().stub();
    tavrin::bench::Payload request;
    request.set_data(std::string(64, 'e'));
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        grpc::ClientContext context;
        tavrin::bench::Payload reply;
        const grpc::Status status = stub.Echo(&context, request, &reply);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!status.ok() || reply.data().size() != 64) state.SkipWithError("a gRPC echo failed");
    }
    reportEchoLatency(state, micros);
}
BENCHMARK(BM_GrpcSyncEcho64)->Threads(1)->Threads(16)->UseRealTime();
#endif

#if TAVRIN_BENCH_THRIFT
// The peer: Thrift's generated synchronous client, one connection per calling thread (a Thrift
// client is not shared between threads), against a threaded server.
void BM_ThriftSyncEcho64(benchmark::State& state) {
    const int port = tavrin::bench::ThriftPeerServer::instance().port();
    tavrin::bench::ThriftPeerClient connection(port);
    const std::string request(64, 'e');
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string reply;
        connection.client().echo(reply, request);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (reply.size() != 64) state.SkipWithError("a Thrift echo failed");
    }
    reportEchoLatency(state, micros);
}
BENCHMARK(BM_ThriftSyncEcho64)->Threads(1)->Threads(16)->UseRealTime();
#endif

class CountingCallback : public kiv::ServantProxyCallback {
  public:
    int onDispatch(kiv::ReqMessagePtr message) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (message->status == kiv::ReqMessage::REQ_RESP) ++ok;
        if (++done == target) cond.notify_all();
        return 0;
    }
    std::mutex mutex;
    std::condition_variable cond;
    size_t done = 0;
    size_t ok = 0;
    size_t target = 0;
};

void BM_Async10000(benchmark::State& state) {
    kiv::ServantProxy* p = proxy();
    const std::vector<char> body(64, 'a');
    for (auto _ : state) {
        kiv::RZ_AutoPtr<CountingCallback> cb(new CountingCallback());
        cb->target = 10000;
        for (int i = 0; i < 10000; ++i) p->invokeAsync(0, "echo", body, cb);
        std::unique_lock<std::mutex> lock(cb->mutex);
        cb->cond.wait(lock, [&] { return cb->done == cb->target; });
        if (cb->ok != cb->target) state.SkipWithError("an asynchronous call failed");
    }
    state.counters["calls/s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Async10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reply8MiB(benchmark::State& state) {
    kiv::ServantProxy* p = proxy();
    const std::string size = std::to_string(kBigReply);
    const std::vector<char> body(size.begin(), size.end());
    for (auto _ : state) {
        auto reply = p->invokeSync(0, "big", body);
        if (reply->buffer.size() != kBigReply) state.SkipWithError("short reply");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigReply));
}
BENCHMARK(BM_Reply8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

#if TAVRIN_BENCH_GRPC
// The peer: gRPC's unary call whose server builds an 8 MiB reply per call.
void BM_GrpcReply8MiB(benchmark::State& state) {
    tavrin::bench::BenchPeer::Stub& stub = tavrin::bench::GrpcPeer::instance().stub();
    tavrin::bench::Payload request;
    request.set_data("big:" + std::to_string(kBigReply));
    for (auto _ : state) {
        grpc::ClientContext context;
        tavrin::bench::Payload reply;
        const grpc::Status status = stub.Echo(&context, request, &reply);
        if (!status.ok() || reply.data().size() != kBigReply) state.SkipWithError("a gRPC reply failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigReply));
}
BENCHMARK(BM_GrpcReply8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#if TAVRIN_BENCH_THRIFT
// The peer: Thrift's generated client, whose server builds an 8 MiB reply per call.
void BM_ThriftReply8MiB(benchmark::State& state) {
    tavrin::bench::ThriftPeerClient connection(tavrin::bench::ThriftPeerServer::instance().port());
    const std::string request = "big:" + std::to_string(kBigReply);
    for (auto _ : state) {
        std::string reply;
        connection.client().echo(reply, request);
        if (reply.size() != kBigReply) state.SkipWithError("a Thrift reply failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigReply));
}
BENCHMARK(BM_ThriftReply8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The same 8 MiB written by one thread and read by another over loopback TCP, no framing.
void BM_RawLoopbackTcp8MiB(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> out(kBigReply, 'x');
    std::vector<char> in(65536);
    for (auto _ : state) {
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < kBigReply) {
                ssize_t n = ::send(server, out.data() + sent, kBigReply - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
        });
        std::vector<char> received;
        received.reserve(kBigReply);
        while (received.size() < kBigReply) {
            ssize_t n = ::recv(client, in.data(), in.size(), 0);
            if (n <= 0) break;
            received.insert(received.end(), in.data(), in.data() + n);
        }
        writer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigReply));
    ::close(client);
    ::close(server);
    ::close(listener);
}
BENCHMARK(BM_RawLoopbackTcp8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
