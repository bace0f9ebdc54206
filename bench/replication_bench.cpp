// Catch-up rate of a replica against the master's own write rate, for 1M bar-sized rows written
// in batches of 1000. The replica pulls through an in-process link whose calls are encoded and
// decoded as request and reply bodies (the RPC transport is not part of this measurement).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "tests/store/replication/stand_in_peer.h"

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

void BM_ReplicaCatchUp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempDir();
        auto master = openMaster(dir);
        writeBars(*master);
        auto peer = std::make_shared<store_test::StandInPeer>(master);
        tsb::RocksConfig config = benchConfig();
        config.master_peer.host = "127.0.0.1";
        config.master_peer.port = 7001;
        config.master_peer.name = "tsb.master";
        config.sync_interval_ms = 0;
        auto slave = std::make_shared<tsb::RocksWrapper>();
        slave->setPeerConnector([peer](const tsb::RocksPeer&, const std::string&) {
            return std::make_shared<store_test::InProcessLink>(peer);
        });
        if (slave->open(dir + "/s", config) != 0) std::abort();
        state.ResumeTiming();
        if (slave->requestBinLog() != 0) std::abort();
        state.PauseTiming();
        if (slave->latestSequenceNumber() != master->latestSequenceNumber()) std::abort();
        slave->close();
        master->close();
        slave.reset();
        peer.reset();
        master.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_MasterLocalWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplicaCatchUp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
