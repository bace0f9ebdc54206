// Logging under overload: 8 threads write to one framework logger flat out while its one flush
// thread writes the file, with the pending-line queue bounded at 16 MiB and at the default
// 256 MiB (the argument, in MiB):
//   build/bench/bench_log_overload
// Counters: peak_queued_MiB (sampled every millisecond; it never passes bound_MiB),
// dropped_lines (lines refused by the full queue, counted and reported in the file once it
// drained), max_call_us and calls_over_1ms (a full queue drops, it never makes the caller wait
// for the file; what remains is the logger's line lock shared by the 8 threads and the
// scheduler on a loaded machine).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "framework/log/rz_logger.h"

namespace {

using FrameworkLogger = kiv::RZ_Logger<kiv::RollWriteT, kiv::RZ_RollBySize>;
using Clock = std::chrono::steady_clock;

std::string benchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin_log_overload_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "/tmp";
    return pattern;
}

struct Overload {
    std::string dir = benchDir();
    FrameworkLogger logger;
    kiv::RZ_LoggerThreadGroup group;
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peakQueued{0};
    std::atomic<int64_t> slowestCallNs{0};
    std::atomic<int> threadsDone{0};
    std::atomic<int64_t> callsOver1ms{0};
    std::thread sampler;

    explicit Overload(std::size_t bound) {
        logger.getRoll()->init(dir + "/overload", 10485760, 3);
        logger.getRoll()->setMaxQueuedBytes(bound);
        group.start(1);
        logger.getRoll()->attachToGroup(&group);
        sampler = std::thread([this] {
            while (sampling.load()) {
                peakQueued.store(std::max(peakQueued.load(), logger.getRoll()->queuedBytes()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Overload() {
        sampling.store(false);
        sampler.join();
        group.stop();
        logger.getRoll()->detachFromGroup();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

std::unique_ptr<Overload> overload;

void BM_FrameworkLogFlatOut(benchmark::State& state) {
    if (state.thread_index() == 0) overload = std::make_unique<Overload>(static_cast<std::size_t>(state.range(0)) << 20);
    int64_t slowest = 0;
    int64_t over1ms = 0;
    int qty = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        overload->logger.any() << "order placed|symbol=600000.SH|qty=" << ++qty << "|price=" << 10.25
                               << std::endl;
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        slowest = std::max(slowest, ns);
        over1ms += ns > 1000000;
    }
    int64_t seen = overload->slowestCallNs.load();
    while (slowest > seen && !overload->slowestCallNs.compare_exchange_weak(seen, slowest)) {
    }
    overload->callsOver1ms.fetch_add(over1ms);
    overload->threadsDone.fetch_add(1);
    if (state.thread_index() == 0) {
        while (overload->threadsDone.load() < state.threads()) std::this_thread::yield();
        kiv::RZ_LoggerRoll& roll = *overload->logger.getRoll();
        state.counters["bound_MiB"] = static_cast<double>(roll.maxQueuedBytes()) / (1 << 20);
        state.counters["peak_queued_MiB"] = static_cast<double>(overload->peakQueued.load()) / (1 << 20);
        state.counters["dropped_lines"] = static_cast<double>(roll.overflowDroppedLines());
        state.counters["max_call_us"] = static_cast<double>(overload->slowestCallNs.load()) / 1000.0;
        state.counters["calls_over_1ms"] = static_cast<double>(overload->callsOver1ms.load());
        overload.reset();
    }
}
BENCHMARK(BM_FrameworkLogFlatOut)->Arg(16)->Arg(256)->Threads(8)->Iterations(3000000)->UseRealTime();

}  // namespace
