// The cost of one log statement on the caller's thread: the kit's category logger against
// spdlog's asynchronous logger to a file, on 1 and 8 threads, for lines that are written and
// lines below the logger's level. Both write the same text to a file in a temporary folder:
//
//   2024-01-02 09:30:05|INFO|[log_bench.cpp::placeOrder::42]|order
//   placed|symbol=600000.SH|qty=300|price=10.25
//
// spdlog runs with its defaults (queue of 8192, one worker, block when full) and, as a second
// reference, with overrun_oldest, which never makes the caller wait.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/log/rz_log.h"

namespace {

const char* const kSymbol = "600000.SH";

const std::string& benchDir() {
    static const std::string dir = [] {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string; afterwards it holds the real folder name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrin_log_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::string("/tmp");
        return pattern;
    }();
    return dir;
}

void setUpKiv() {
    // Initialising a local static is thread-safe: when 8 benchmark threads arrive together, one
    // does the setup and the others wait for it to finish.
    static const bool ready = [] {
        kiv::RemoteTimeLogger::getInstance()->setLogInfo("logs", "Tavrin", benchDir() + "/kiv");
        kiv::setLoggerLevelByText("logic", "info");
        return true;
    }();
    (void)ready;
}

std::shared_ptr<spdlog::logger> spdlogLogger(spdlog::async_overflow_policy policy) {
    // Static, so both policies share one queue and worker. It also keeps the pool alive, since an
    // async_logger holds only a weak pointer to it.
    static std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(8192, 1);
    // The policy's number keeps the two files apart: block writes spdlog_0.log and overrun_oldest
    // spdlog_1.log. The final true empties an existing file.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        benchDir() + "/spdlog_" + std::to_string(static_cast<int>(policy)) + ".log", true);
    auto logger = std::make_shared<spdlog::async_logger>(
        "bench" + std::to_string(static_cast<int>(policy)), sink, pool, policy);
    // The pattern has no source field because the callers put that text at the start of their
    // message. It is applied on the worker thread; only the message's own arguments are formatted
    // by the caller.
    logger->set_pattern("%Y-%m-%d %H:%M:%S|%l|%v");
    logger->set_level(spdlog::level::info);
    return logger;
}

spdlog::logger& spdlogBlocking() {
    static auto logger = spdlogLogger(spdlog::async_overflow_policy::block);
    return *logger;
}

spdlog::logger& spdlogOverrun() {
    static auto logger = spdlogLogger(spdlog::async_overflow_policy::overrun_oldest);
    return *logger;
}

void BM_Kiv_Enabled(benchmark::State& state) {
    setUpKiv();
    // Local to each thread, so the threads don't contend for a counter and the same qty values
    // appear once per thread.
    int qty = 0;
    for (auto _ : state) {
        KIV_CLOG("logic", info) << "order placed|symbol=" << kSymbol << "|qty=" << ++qty
                                << "|price=" << 10.25 << std::endl;
    }
}

void BM_Kiv_Disabled(benchmark::State& state) {
    setUpKiv();
    int qty = 0;
    for (auto _ : state) {
        KIV_CLOG("logic", debug) << "order placed|symbol=" << kSymbol << "|qty=" << ++qty
                                 << "|price=" << 10.25 << std::endl;
        // A compiler barrier, so that iterations which log nothing are not folded together.
        benchmark::ClobberMemory();
    }
}

// Shared by both overflow policies, so their figures differ only by the logger passed in.
void spdlogEnabled(benchmark::State& state, spdlog::logger& logger) {
    int qty = 0;
    for (auto _ : state) {
        logger.info(
            "[log_bench.cpp::BM_Spdlog_Enabled::101]|order placed|symbol={}|qty={}|price={}",
            kSymbol, ++qty, 10.25);
    }
}

void BM_Spdlog_Enabled(benchmark::State& state) {
    spdlogEnabled(state, spdlogBlocking());
}
// When the queue is full, the oldest waiting lines are overwritten, so the file can hold fewer
// lines than were logged.
void BM_SpdlogOverrun_Enabled(benchmark::State& state) {
    spdlogEnabled(state, spdlogOverrun());
}

// The blocking logger serves here because a line below the level never reaches the queue, where
// the policy would matter.
void BM_Spdlog_Disabled(benchmark::State& state) {
    spdlog::logger& logger = spdlogBlocking();
    int qty = 0;
    for (auto _ : state) {
        // The arguments are evaluated before the call, so ++qty still runs; the level test then
        // returns before any formatting.
        logger.debug(
            "[log_bench.cpp::BM_Spdlog_Disabled::115]|order placed|symbol={}|qty={}|price={}",
            kSymbol, ++qty, 10.25);
        benchmark::ClobberMemory();
    }
}

// Wall time also counts the time a thread spends blocked on a lock or a full queue, which CPU time
// would miss.
BENCHMARK(BM_Kiv_Enabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog_Enabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogOverrun_Enabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Kiv_Disabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog_Disabled)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes before the folder is removed, since this logger's files lie under it.
    kiv::LoggerThread::getInstance()->stop();
    spdlog::shutdown();
    // With an error_code, remove_all reports most failures through it instead of throwing, so a
    // failed cleanup doesn't change the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(benchDir(), ignored);
    return 0;
}
