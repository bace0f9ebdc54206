// Remote events over loopback: 1,000,000 pushes of 100-byte events from the event servant to a
// remote event client (events/s, all must arrive), and sendAndResponse round trips next to the
// RPC client's synchronous echo of the same size (calls/s, p50/p99). Where gRPC's development
// files are installed, gRPC 1.51 server streaming of the same pushes runs alongside.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/framework_events.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/remote_event_client.h"
#include "tests/support/event/event_test_servant.h"
#include "tests/support/rpc/rpc_test_servant.h"
#if TAVRIN_BENCH_GRPC
#include "grpc_peer.h"
#endif

namespace {

// The listener subscribes to the push id. The response id is used on both ends, by the servant's
// answer and by the caller that waits for it, so both must keep using the same constant.
constexpr int32_t kPushId = 9301;
constexpr int32_t kQueryReqId = 9302;
constexpr int32_t kQueryRspId = 9303;
using PushEvent = kiv::EventInheritImp<kiv::EVSystem, kiv::Event, kPushId>;
using QueryReq = kiv::EventInheritImp<kiv::EVSystem, kiv::EventReqBase, kQueryReqId>;
using QueryRsp = kiv::EventInheritImp<kiv::EVSystem, kiv::EventRspBase, kQueryRspId>;

// Fills the payload so the encoded event is 100 bytes.
std::string infoFor100Bytes() {
    // The size of an event with empty info is measured and the payload makes up the rest: if the
    // bare event took 40 bytes, info would get 58 characters, and 40 + 2 + 58 = 100. The bare size
    // must not exceed 98, because the subtraction is unsigned.
    kiv::EventPtr probe = kiv::createEvent(kPushId, "", "");
    const size_t bare = probe->encode().size();
    return std::string(100 - bare - 2, 'p');  // string head and length byte
}

// Event types are registered before the servant starts, so they are known by the time a client can
// connect. The instance is created on the first call and is not destroyed.
kiv::test::EventTestServant& eventServant() {
    static kiv::test::EventTestServant* instance = [] {
        kiv::registerFrameworkEvents();
        kiv::registerEventTypes<PushEvent, QueryReq, QueryRsp>();
        kiv::test::EventTestServant::Options options;
        // The reply carries the request's info back, so a round trip moves the same payload in
        // both directions, as the RPC echo does.
        options.answer = [](const kiv::EventPtr& request) {
            kiv::EventPtr answer = kiv::createRspEvent(kQueryRspId, request, 0);
            answer->getObject<kiv::EVSystem>().info = request->getObject<kiv::EVSystem>().info;
            return answer;
        };
        auto* s = new kiv::test::EventTestServant(options);
        s->start();
        return s;
    }();
    return *instance;
}

// Counts pushes as they are delivered and wakes the benchmark's thread once, on the event that
// brings the count to the target.
class CountingListener : public kiv::IEventListener {
  public:
    CountingListener() : kiv::IEventListener("count", false) {}
    void onEvent(const kiv::EventPtr&) override {
        // fetch_add returns the old value, so an event that finds 999,999 is number 1,000,000 and
        // meets the target. Testing for equality rather than "at least" keeps the lock and the
        // notify off the path of the other events.
        if (count.fetch_add(1) + 1 == target.load()) {
            // The waiter tests the count while holding this mutex. Without the lock here, the
            // notify could fall between that test and the waiter's going to sleep, and the wait
            // would then run to its time limit.
            std::lock_guard<std::mutex> guard(mutex);
            done.notify_all();
        }
    }
    std::atomic<int64_t> count{0};
    // A value the count does not reach, so events that arrive before a run sets its target wake
    // nobody.
    std::atomic<int64_t> target{-1};
    std::mutex mutex;
    std::condition_variable done;
};

struct ClientSetup {
    kiv::RemoteEventClientPtr client;
    CountingListener* listener = nullptr;
};

// Connects and subscribes once, on the first call; both event benchmarks share the result. It
// returns only after the connection is reported up and the client's received count has left zero,
// so neither step falls into a timed loop. Both waits poll every millisecond without a time limit.
ClientSetup& clientSetup() {
    static ClientSetup* setup = [] {
        auto* s = new ClientSetup;
        std::atomic<bool> up{false};
        kiv::RemoteEventClientConfig config;
        s->client = kiv::RemoteEventClient::create(
            "Bench.Event.EventObj@" + eventServant().endpoint(),
            [&up](bool connected, const kiv::RZ_Endpoint&) { if (connected) up = true; }, false, config);
        while (!up.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->listener = new CountingListener;
        s->client->subscribe(kiv::IEventListenerPtr(s->listener), kPushId, "", 0, "");
        while (s->client->receivedCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s;
    }();
    return *setup;
}

void BM_Push1M100ByteEvents(benchmark::State& state) {
    ClientSetup& setup = clientSetup();
    const std::string info = infoFor100Bytes();
    constexpr int64_t kPushes = 1000000;
    int64_t lost = 0;
    for (auto _ : state) {
        // Count and target are both set before the first send; otherwise early pushes could be
        // lost from the count or the target could be passed unnoticed.
        setup.listener->count = 0;
        setup.listener->target = kPushes;
        for (int64_t i = 0; i < kPushes; ++i) {
            // Each push is a new event with its own copy of info, so creating and filling it is
            // part of the measured cost.
            kiv::EventPtr event = kiv::createEvent(kPushId, "", "");
            event->getObject<kiv::EVSystem>().info = info;
            eventServant().server().sendRemoteEvent(event);
        }
        // The predicate is tested before sleeping, so nothing is waited for if the last push has
        // already arrived. After 120 seconds the wait gives up and the shortfall is reported:
        // 999,990 arrivals add 10 to lost.
        std::unique_lock<std::mutex> guard(setup.listener->mutex);
        setup.listener->done.wait_for(guard, std::chrono::seconds(120),
                                      [&] { return setup.listener->count.load() >= kPushes; });
        lost += kPushes - setup.listener->count.load();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(kPushes * state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
}
// Delivery runs on other threads while this one sleeps, so the rate has to be taken over wall
// time, not over this thread's CPU time.
BENCHMARK(BM_Push1M100ByteEvents)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

#if TAVRIN_BENCH_GRPC
// The peer: one gRPC server stream carrying 1,000,000 payloads of 100 bytes, read with the sync stub.
void BM_GrpcServerStream1M100Byte(benchmark::State& state) {
    constexpr int64_t kPushes = 1000000;
    tavrin::bench::PushRequest request;
    request.set_count(kPushes);
    request.set_size(100);
    int64_t lost = 0;
    for (auto _ : state) {
        // A gRPC client context serves a single call, so each iteration needs a new one.
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<tavrin::bench::Payload>> reader =
            tavrin::bench::GrpcPeer::instance().stub().Push(&context, request);
        tavrin::bench::Payload payload;
        int64_t received = 0;
        while (reader->Read(&payload)) received += payload.data().size() == 100;
        // Read returns false both at a normal end and on a broken stream; the status from Finish
        // tells them apart. Payloads of a size other than 100 are not counted as received and so
        // show up as lost.
        if (!reader->Finish().ok()) state.SkipWithError("the gRPC stream failed");
        lost += kPushes - received;
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(kPushes * state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_GrpcServerStream1M100Byte)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// Sorts the caller's samples in place. With 1,000 samples, p50 is element 500 and p99 element 990;
// with a single sample both are element 0. No samples means no percentile counters.
void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_SendAndResponse(benchmark::State& state) {
    ClientSetup& setup = clientSetup();
    std::vector<double> micros;
    int64_t failures = 0;
    for (auto _ : state) {
        kiv::EventPtr request = kiv::createEvent(kQueryReqId, "", "");
        // The request is built before the clock starts, so its cost is in calls/s but not in the
        // percentiles.
        request->getObject<kiv::EVSystem>().info = std::string(64, 'e');
        kiv::EventPtr reply;
        const auto start = std::chrono::steady_clock::now();
        // A nonzero result counts as one failure, and the time of that call still goes into the
        // samples.
        failures += setup.client->sendAndResponse(request, kQueryRspId, reply, 30000) != 0;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportLatency(state, micros);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SendAndResponse)->UseRealTime();

// The peer: RPC client I's synchronous 64-byte echo against the loopback RPC servant.
void BM_RpcSyncEcho64(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // statics keep one servant and one proxy through all of those calls.
    static kiv::test::RpcTestServant* servant = [] {
        auto* s = new kiv::test::RpcTestServant();
        s->start();
        return s;
    }();
    static kiv::ServantProxy* proxy = [] {
        kiv::ServantProxy* p = kiv::Communicator::getInstance()->stringToProxy("Bench.Server.Echo@" + servant->endpoint());
        p->setSyncTimeout(30000);
        return p;
    }();
    const std::vector<char> body(64, 'e');
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = proxy->invokeSync(0, "echo", body);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(reply);
    }
    reportLatency(state, micros);
}
BENCHMARK(BM_RpcSyncEcho64)->UseRealTime();

}  // namespace
