/*
 * Times one clock_gettime call on the realtime clock per iteration, result kept alive.
 */
#include <benchmark/benchmark.h>
#include <ctime>

static void BM_ClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettime);
