// CompressUtil's LZ4 block decompression against a raw LZ4_decompress_safe into a buffer of the
// exact size, on 1 MiB and 16 MiB of bar records (arguments: MiB, then 0 for binary records, 1
// for their JSON texts):
//   build/bench/bench_compress --benchmark_filter=Lz4 --benchmark_repetitions=10
// Two pairings: both sides reuse their output (ReusedOutput), and both make a new string per
// call as a user of liblz4 who knows the size does (NewOutput; the string is zero-filled on both
// sides). CompressUtil walks the block's sequences for its size first; the ratios show what the
// walk costs, and WalkOnly times it alone. Also an invalid block, which must fail at the walk.

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "framework/util/compress_util.h"

namespace {

// Minute bars as a result file holds them: slowly moving prices and volumes, as binary records
// or as the JSON texts of packed daily records.
std::string barRecords(size_t size, bool asText) {
    struct Bar {
        int64_t time;
        double open, high, low, close;
        int64_t volume;
    };
    std::string bytes;
    Bar bar{1700000000000, 10.0, 10.02, 9.98, 10.01, 1000};
    uint32_t noise = 12345;
    while (bytes.size() < size) {
        noise = noise * 1103515245u + 12345u;
        const double step = static_cast<double>((noise >> 16) % 7) / 100.0 - 0.03;
        bar.time += 60000;
        bar.open = bar.close;
        bar.close = bar.open + step;
        bar.high = bar.close + 0.01;
        bar.low = bar.open - 0.01;
        bar.volume = 1000 + (noise >> 20) % 500;
        if (asText) {
            char line[200];
            const int length = std::snprintf(line, sizeof line,
                                             "{\"time\":%lld,\"open\":%.2f,\"high\":%.2f,\"low\":%.2f,"
                                             "\"close\":%.2f,\"volume\":%lld}|",
                                             static_cast<long long>(bar.time), bar.open, bar.high, bar.low,
                                             bar.close, static_cast<long long>(bar.volume));
            bytes.append(line, static_cast<size_t>(length));
        } else {
            bytes.append(reinterpret_cast<const char*>(&bar), sizeof bar);
        }
    }
    return bytes;
}

struct Lz4Block {
    std::string original;
    std::string compressed;

    Lz4Block(size_t originalSize, bool asText) : original(barRecords(originalSize, asText)) {
        original.resize(originalSize);
        compressed.resize(
            static_cast<size_t>(LZ4_compressBound(static_cast<int>(original.size()))));
        const int size = LZ4_compress_default(original.data(), compressed.data(),
                                              static_cast<int>(original.size()),
                                              static_cast<int>(compressed.size()));
        compressed.resize(static_cast<size_t>(size));
    }
};

// (MiB, 0 for binary records or 1 for JSON texts)
const Lz4Block& lz4Block(const benchmark::State& state) {
    static const Lz4Block one(1u << 20, false);
    static const Lz4Block sixteen(16u << 20, false);
    static const Lz4Block sixteenText(16u << 20, true);
    if (state.range(0) == 1) return one;
    return state.range(1) == 0 ? sixteen : sixteenText;
}

static void BM_Lz4RawDecompressReusedOutput(benchmark::State& state) {
    const Lz4Block& block = lz4Block(state);
    std::string out(block.original.size(), '\0');
    for (auto _ : state) {
        const int size = LZ4_decompress_safe(block.compressed.data(), out.data(),
                                             static_cast<int>(block.compressed.size()),
                                             static_cast<int>(out.size()));
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != block.original) state.SkipWithError("raw LZ4 gave other bytes");
    state.counters["compressed"] = static_cast<double>(block.compressed.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_Lz4RawDecompressReusedOutput)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond);

static void BM_Lz4CompressUtilReusedOutput(benchmark::State& state) {
    const Lz4Block& block = lz4Block(state);
    std::string out;
    for (auto _ : state) {
        const bool done =
            kiv::CompressUtil::lz4Uncompress(block.compressed.data(), block.compressed.size(), out);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != block.original) state.SkipWithError("CompressUtil gave other bytes");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_Lz4CompressUtilReusedOutput)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond);

static void BM_Lz4RawDecompressNewOutput(benchmark::State& state) {
    const Lz4Block& block = lz4Block(state);
    bool same = true;
    for (auto _ : state) {
        std::string out(block.original.size(), '\0');
        const int size = LZ4_decompress_safe(block.compressed.data(), out.data(),
                                             static_cast<int>(block.compressed.size()),
                                             static_cast<int>(out.size()));
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(out.data());
        same = same && size == static_cast<int>(block.original.size());
    }
    if (!same) state.SkipWithError("raw LZ4 failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_Lz4RawDecompressNewOutput)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond);

static void BM_Lz4CompressUtilNewOutput(benchmark::State& state) {
    const Lz4Block& block = lz4Block(state);
    bool same = true;
    for (auto _ : state) {
        std::string out;
        const bool done =
            kiv::CompressUtil::lz4Uncompress(block.compressed.data(), block.compressed.size(), out);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(out.data());
        same = same && done && out.size() == block.original.size();
    }
    if (!same) state.SkipWithError("CompressUtil failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_Lz4CompressUtilNewOutput)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond);

static void BM_Lz4CompressUtilInvalidBlock(benchmark::State& state) {
    std::string noise(static_cast<size_t>(state.range(0)), '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::CompressUtil::lz4Uncompress(noise.data(), noise.size(), out));
    }
}
BENCHMARK(BM_Lz4CompressUtilInvalidBlock)->Arg(1)->Arg(1000);

// The walk that sizes a block, alone.
static void BM_Lz4WalkOnly(benchmark::State& state) {
    const Lz4Block& block = lz4Block(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::CompressUtil::lz4ContentSize(block.compressed.data(), block.compressed.size()));
    }
}
BENCHMARK(BM_Lz4WalkOnly)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
