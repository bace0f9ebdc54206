// The cost of choosing a connection per call with 100 endpoints (weights 1..100), per mode:
// round robin, smooth weighted, hash, hash over static weights, consistent hash plain and
// weighted. The goal is under 1 us per call.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/rpc/endpoint_selection.h"

namespace {

// Times one pick from a selector that holds 100 in-memory connections, with no network involved.
// Each benchmark hands a small lambda to select, which builds its own Endpoints and calls the
// lambda once per pass with the selector and a rising hash. The connections always report
// themselves active and without timeout or exception flags, so the figures describe picking among
// healthy endpoints.
struct Connection : kiv::SelectableConnection {
    Connection(std::string t, std::string h, int32_t w) : text(std::move(t)), host(std::move(h)) { weight = w; }
    bool checkActive(bool) override { return true; }
    bool connectTimeoutFlag() const override { return false; }
    bool connectExceptionFlag() const override { return false; }
    const std::string& endpointText() const override { return text; }
    const std::string& hostText() const override { return host; }
    std::string text, host;
};

struct Endpoints {
    Endpoints() {
        for (int i = 0; i < 100; ++i) {
            const std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            // The weight is i + 1, which gives 1 to 100. The last part of the host runs over the
            // same range, while i / 250 stays 0 for these values of i.
            owned.push_back(std::make_unique<Connection>("tcp -h " + host + " -p 9000", host, i + 1));
            // The raw pointer stays valid when owned grows, because only the unique_ptr moves and
            // not the connection it holds.
            all.push_back(owned.back().get());
        }
        selector.setConnections(all, all);
    }
    // Members are destroyed in reverse order, so the selector goes before the connections it was
    // given. Keep it declared after owned and all.
    std::vector<std::unique_ptr<Connection>> owned;
    std::vector<kiv::SelectableConnection*> all;
    int64_t now = 1000;
    // The lambda captures this, so an Endpoints object must stay where it was built. The time it
    // returns stays at 1000, so no interval ever passes for the selector.
    kiv::EndpointSelector selector{"Bench.Obj", [this] { return now; }};
};

template <typename Pick>
void select(benchmark::State& state, Pick pick) {
    Endpoints e;
    int64_t hash = 0;
    // The hash runs 0, 1, 2 and so on, so the hash modes get a new key on each call. The round
    // robin and weighted lambdas ignore it.
    for (auto _ : state) benchmark::DoNotOptimize(pick(e.selector, hash++));
}

void BM_RoundRobin(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t) { return x.getNextValidProxy(); });
}
void BM_Weighted(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t) { return x.getWeightedForNormal(); });
}
void BM_Hash(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t h) { return x.getHashProxyForNormal(h); });
}
void BM_HashStaticWeight(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t h) { return x.getHashProxyForWeight(h, true); });
}
void BM_ConsistentHash(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t h) { return x.getConHashProxyForNormal(h); });
}
void BM_ConsistentHashWeighted(benchmark::State& s) {
    select(s, [](kiv::EndpointSelector& x, int64_t h) { return x.getConHashProxyForWeight(h, true); });
}
BENCHMARK(BM_RoundRobin);
BENCHMARK(BM_Weighted);
BENCHMARK(BM_Hash);
BENCHMARK(BM_HashStaticWeight);
BENCHMARK(BM_ConsistentHash);
BENCHMARK(BM_ConsistentHashWeighted);

}  // namespace
