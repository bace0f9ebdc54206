// Catch-up rate of a replica against the master's own write rate, for 1M bar-sized rows written
// in batches of 1000. The replica pulls either through an in-process link whose calls are
// encoded and decoded as request and reply bodies, or over 127.0.0.1 through the RPC client
// from the loopback stand-in peer on the network server.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "tests/store/replication/stand_in_peer.h"
#include "tests/store/replication_rpc/loopback_peer.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kBatch = 1000;

std::string tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tsb_bench_XXXXXX").string();
    return mkdtemp(pattern.data());
}

tsb::RocksConfig benchConfig() {
    tsb::RocksConfig config;
    config.max_open_files = 256;
    return config;
}

// A bar row: 4-byte table id, 8-byte symbol code and 4-byte time in the key; open, high, low,
// close, volume and amount in the value.
std::vector<tsb::KvRecord> barBatch(int first) {
    std::vector<tsb::KvRecord> rows;
    rows.reserve(kBatch);
    for (int i = first; i < first + kBatch; ++i) {
        char tail[13];
        std::snprintf(tail, sizeof(tail), "%08d%04d", i / 240, i % 240);
        rows.push_back({std::string("\x00\x00\x03\xe9", 4) + tail, std::string(48, static_cast<char>(i))});
    }
    return rows;
}

tsb::RocksWrapperPtr openMaster(const std::string& dir) {
    auto master = std::make_shared<tsb::RocksWrapper>();
    if (master->open(dir + "/m", benchConfig()) != 0 || master->createTable("bars") != 0) std::abort();
    return master;
}

void writeBars(tsb::RocksWrapper& master) {
    for (int first = 0; first < kRows; first += kBatch) {
        if (master.setBatch(barBatch(first), "bars") != 0) std::abort();
    }
}

void BM_MasterLocalWrite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempDir();
        auto master = openMaster(dir);
        state.ResumeTiming();
        writeBars(*master);
        state.PauseTiming();
        master->close();
        master.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

enum class Link { kInProcess, kLoopback };

tsb::RocksConfig replicaConfig(uint16_t port) {
    tsb::RocksConfig config = benchConfig();
    config.master_peer.host = "127.0.0.1";
    config.master_peer.port = port;
    config.master_peer.name = "tsb.master";
    config.sync_interval_ms = 0;
    return config;
}

void catchUp(benchmark::State& state, Link link) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempDir();
        auto master = openMaster(dir);
        writeBars(*master);
        auto slave = std::make_shared<tsb::RocksWrapper>();
        std::unique_ptr<store_test::LoopbackPeer> loopback;
        uint16_t port = 7001;
        if (link == Link::kLoopback) {
            loopback = std::make_unique<store_test::LoopbackPeer>(master);
            port = loopback->port();  // no connector: the store's own RPC link
        } else {
            auto peer = std::make_shared<store_test::StandInPeer>(master);
            slave->setPeerConnector([peer](const tsb::RocksPeer&, const std::string&) {
                return std::make_shared<store_test::InProcessLink>(peer);
            });
        }
        if (slave->open(dir + "/s", replicaConfig(port)) != 0) std::abort();
        state.ResumeTiming();
        if (slave->requestBinLog() != 0) std::abort();
        state.PauseTiming();
        if (slave->latestSequenceNumber() != master->latestSequenceNumber()) std::abort();
        slave->close();
        loopback.reset();
        master->close();
        slave.reset();
        master.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ReplicaCatchUp(benchmark::State& state) { catchUp(state, Link::kInProcess); }
void BM_ReplicaCatchUpLoopback(benchmark::State& state) { catchUp(state, Link::kLoopback); }

BENCHMARK(BM_MasterLocalWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplicaCatchUp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplicaCatchUpLoopback)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
