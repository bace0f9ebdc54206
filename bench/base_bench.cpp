// Base classes against their plain counterparts (run by hand, Release or RelWithDebInfo):
//   build/bench/bench_base
// - the time provider's cached seconds (getNow) against a clock_gettime call;
// - RZ_SpinLock against std::mutex (and RZ_ThreadMutex) guarding a counter under contention,
//   every thread locking in a loop (->Threads(n); real time, so the per-operation times of the
//   runs compare as throughput of the whole group).

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/base/rz_spin_lock.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/base/rz_time_provider.h"

// ---- clock ------------------------------------------------------------------------------

static void BM_ClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettime);

static void BM_GetNow(benchmark::State& state) {
    kiv::RZ_TimeProvider* provider = kiv::RZ_TimeProvider::getInstance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider->getNow());
    }
}
BENCHMARK(BM_GetNow);

// As callers write it: getInstance()->getNow() each time (one more atomic load).
static void BM_GetInstanceGetNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::RZ_TimeProvider::getInstance()->getNow());
    }
}
BENCHMARK(BM_GetInstanceGetNow);

static void BM_NowMs(benchmark::State& state) {
    kiv::RZ_TimeProvider* provider = kiv::RZ_TimeProvider::getInstance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider->nowMs());
    }
}
BENCHMARK(BM_NowMs);

// ---- locks under contention ----------------------------------------------------------------

namespace {

// The lock and the counter it guards share one cache line, laid out alike for every lock type
// (the results depend on the layout as much as on the lock when it differs).
template <typename L>
struct alignas(64) Guarded {
    L lock;
    int64_t counter = 0;
};

static_assert(sizeof(Guarded<std::mutex>) == 64 && sizeof(Guarded<kiv::RZ_ThreadMutex>) == 64);

template <typename L>
Guarded<L> g_guarded;

template <typename L>
void contended(benchmark::State& state) {
    Guarded<L>& shared = g_guarded<L>;
    for (auto _ : state) {
        shared.lock.lock();
        ++shared.counter;
        shared.lock.unlock();
    }
    benchmark::DoNotOptimize(shared.counter);
}

}  // namespace

static void BM_SpinLock(benchmark::State& state) { contended<kiv::RZ_SpinLock>(state); }
static void BM_StdMutex(benchmark::State& state) { contended<std::mutex>(state); }
static void BM_ThreadMutex(benchmark::State& state) { contended<kiv::RZ_ThreadMutex>(state); }

#define LOCK_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()
LOCK_BENCH(BM_SpinLock);
LOCK_BENCH(BM_StdMutex);
LOCK_BENCH(BM_ThreadMutex);
