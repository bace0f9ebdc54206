// Synchronous 64-byte echo from 16 threads through the HTTP-carried envelope (5 serial
// connections) next to the binary protocol, against the loopback test servant with the same
// handlers and network threads in each mode. Reported: calls/s; the goal for the envelope is
// at least 0.4 of the binary rate.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "framework/rpc/communicator.h"
#include "tests/support/rpc/rpc_test_servant.h"

namespace {

kiv::test::RpcTestServant& servant(bool http) {
    auto make = [](bool envelope) {
        kiv::test::RpcTestServant::Options options;
        options.handlers = 4;
        options.netThreads = 2;
        options.http = envelope;
        auto* s = new kiv::test::RpcTestServant(options);
        s->start();
        return s;
    };
    static kiv::test::RpcTestServant* binary = make(false);
    static kiv::test::RpcTestServant* envelope = make(true);
    return http ? *envelope : *binary;
}

kiv::ServantProxy* proxy(bool http) {
    static kiv::ServantProxy* binary = nullptr;
    static kiv::ServantProxy* envelope = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        kiv::Communicator::getInstance()->setProperty("netthread", "2");
        binary = kiv::Communicator::getInstance()->stringToProxy("Bench.Echo.Binary@" + servant(false).endpoint());
        envelope = kiv::Communicator::getInstance()->stringToProxy("Bench.Echo.Zog@" + servant(true).endpoint());
        envelope->setProtocol(2, 5);
        for (kiv::ServantProxy* p : {binary, envelope}) {
            p->setSyncTimeout(30000);
            p->kiv_ping();
        }
    });
    return http ? envelope : binary;
}

void echo(benchmark::State& state, bool http) {
    kiv::ServantProxy* p = proxy(http);
    const std::vector<char> body(64, 'e');
    for (auto _ : state) {
        auto reply = p->invokeSync(0, "echo", body);
        if (reply->buffer.size() != body.size()) state.SkipWithError("bad echo");
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BinaryEcho64(benchmark::State& state) { echo(state, false); }
void BM_EnvelopeEcho64(benchmark::State& state) { echo(state, true); }
BENCHMARK(BM_BinaryEcho64)->Threads(16)->UseRealTime();
BENCHMARK(BM_EnvelopeEcho64)->Threads(16)->UseRealTime();

}  // namespace
