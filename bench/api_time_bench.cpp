// The millisecond text conversions of TimeUtil against the C library calls they replace, and
// the PriceUtil predicates against the raw expressions they name.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace {

// Each sample vector holds this many entries, so an index taken modulo it stays in range however
// long a benchmark runs. A power of two keeps that modulo cheap inside the timed loop.
constexpr size_t kSamples = 1024;

// A fixed pseudo-random sequence (PCG's multiplier), the same on every run.
uint64_t next_random(uint64_t& state) {
    // Unsigned arithmetic wraps modulo 2^64, which is part of the generator. The lowest bits
    // repeat quickly (bit 0 just alternates), so callers shift them away before use.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

// Instants spread over 2000 to 2030, with their millisecond texts.
const std::vector<int64_t>& sample_instants() {
    // Built once, on the first call. The benchmarks fetch the vector before their loop, so
    // building it is not timed.
    static const std::vector<int64_t> instants = [] {
        std::vector<int64_t> values;
        uint64_t state = 7;
        for (size_t i = 0; i < kSamples; ++i) {
            const uint64_t random = next_random(state);
            // The shift leaves 40 bits, up to about 1.0995e12, which is more than the span of
            // 946728000000 ms, so the remainder can reach the whole range. The base is 2000-01-01
            // 00:00 UTC, and the results are all positive.
            values.push_back(946684800000LL +
                             static_cast<int64_t>((random >> 24) % 946728000000ULL));
        }
        return values;
    }();
    return instants;
}

const std::vector<std::string>& sample_texts() {
    // Text i belongs to instant i. The texts come from the library's own formatter, and both
    // parsing benchmarks read the same strings.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> values;
        for (int64_t ms : sample_instants())
            values.push_back(Tavrin::TimeUtil::ms_to_time_string(ms));
        return values;
    }();
    return texts;
}

void BM_TimeStringToMs(benchmark::State& state) {
    const std::vector<std::string>& texts = sample_texts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Tavrin::TimeUtil::time_string_to_ms(texts[i++ % kSamples]));
    }
}
BENCHMARK(BM_TimeStringToMs);

// The same conversion with the C library: strptime, timegm and the same fixed zone offset.
void BM_GlibcStrptimeTimegm(benchmark::State& state) {
    const std::vector<std::string>& texts = sample_texts();
    // Read once outside the loop, so the C library side does not pay for the lookup on each
    // conversion.
    const int64_t offset = kiv::RZ_Util::zoneOffset();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % kSamples];
        // Zeroed on each pass because strptime sets only the fields its format names.
        struct tm fields {};
        // The format ends at the second dash, so rest points at the millisecond digits. A text
        // that does not match gives null and leaves ms at 0.
        const char* rest = ::strptime(text.c_str(), "%Y%m%d-%H%M%S-", &fields);
        int64_t ms = 0;
        if (rest != nullptr) {
            // timegm reads the local fields as if they were UTC, so the offset is taken off
            // afterwards. With an offset of 28800, 20000101-080000-123 gives 946713600 - 28800 =
            // 946684800 seconds, then 946684800123 ms.
            ms = (static_cast<int64_t>(::timegm(&fields)) - offset) * 1000 +
                 std::strtol(rest, nullptr, 10);
        }
        benchmark::DoNotOptimize(ms);
    }
}
BENCHMARK(BM_GlibcStrptimeTimegm);

void BM_MsToTimeString(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Tavrin::TimeUtil::ms_to_time_string(instants[i++ % kSamples]));
    }
}
BENCHMARK(BM_MsToTimeString);

// The same text with the C library: gmtime_r of the shifted seconds, strftime, the milliseconds.
void BM_GlibcGmtimeStrftime(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    const int64_t offset = kiv::RZ_Util::zoneOffset();
    size_t i = 0;
    for (auto _ : state) {
        const int64_t ms = instants[i++ % kSamples];
        // Adding the offset first makes gmtime_r yield local fields. Division truncates toward
        // zero, which is right here because the samples are positive; an instant before 1970 would
        // need flooring.
        const time_t seconds = static_cast<time_t>(ms / 1000 + offset);
        struct tm fields {};
        ::gmtime_r(&seconds, &fields);
        char text[32];
        size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S-", &fields);
        // strftime has written 16 characters, so the three digits end the text at 19, which is why
        // the string is built with length + 3.
        std::snprintf(text + length, sizeof text - length, "%03d", static_cast<int>(ms % 1000));
        benchmark::DoNotOptimize(std::string(text, length + 3));
    }
}
BENCHMARK(BM_GlibcGmtimeStrftime);

// The calendar conversions that the calendar, session and bar code make per bar and per day:
// each goes through the framework's zone offset.
const std::vector<std::string>& sample_dates() {
    static const std::vector<std::string> dates = [] {
        std::vector<std::string> values;
        for (int64_t ms : sample_instants()) values.push_back(Tavrin::TimeUtil::get_date_from_ms(ms));
        return values;
    }();
    return dates;
}

void BM_DateToMs(benchmark::State& state) {
    const std::vector<std::string>& dates = sample_dates();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Tavrin::TimeUtil::date_to_ms(dates[i++ % kSamples]));
}
BENCHMARK(BM_DateToMs);

void BM_MsToNowSeconds(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Tavrin::TimeUtil::ms_to_now_seconds(instants[i++ % kSamples]));
}
BENCHMARK(BM_MsToNowSeconds);

void BM_SecondsToDateInt(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    size_t i = 0;
    for (auto _ : state) {
        // The samples are in milliseconds, so the division to seconds is part of the timed work.
        benchmark::DoNotOptimize(Tavrin::TimeUtil::seconds_to_date_int(instants[i++ % kSamples] / 1000));
    }
}
BENCHMARK(BM_SecondsToDateInt);

void BM_GetDateFromMs(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Tavrin::TimeUtil::get_date_from_ms(instants[i++ % kSamples]));
}
BENCHMARK(BM_GetDateFromMs);

void BM_NextDate(benchmark::State& state) {
    const std::vector<int64_t>& instants = sample_instants();
    size_t i = 0;
    for (auto _ : state) {
        // The timing includes making the date integer; set it against BM_SecondsToDateInt to see
        // the cost of next_date itself.
        benchmark::DoNotOptimize(
            Tavrin::TimeUtil::next_date(Tavrin::TimeUtil::seconds_to_date_int(instants[i++ % kSamples] / 1000)));
    }
}
BENCHMARK(BM_NextDate);

// ---- price comparisons ---------------------------------------------------------------------

struct PricePair {
    double a;
    double b;
};

// Pairs around the tolerance: equal, slightly apart and far apart.
const std::vector<PricePair>& sample_pairs() {
    static const std::vector<PricePair> pairs = [] {
        std::vector<PricePair> values;
        uint64_t state = 11;
        for (size_t i = 0; i < kSamples; ++i) {
            const uint64_t random = next_random(state);
            // The top 24 bits give 0 to 16777215, so prices run from 1 to 1678.7215 in steps of
            // 0.0001.
            const double price = 1 + static_cast<double>(random >> 40) / 1e4;
            // The first two gaps lie within the 0.000001 tolerance and the last two outside it. No
            // gap is negative, so b is not below a in any pair.
            const double apart[] = {0, 5e-7, 2e-6, 0.01};
            values.push_back({price, price + apart[(random >> 20) % 4]});
        }
        return values;
    }();
    return pairs;
}

template <typename Predicate>
void run_pairs(benchmark::State& state, Predicate predicate) {
    const std::vector<PricePair>& pairs = sample_pairs();
    for (auto _ : state) {
        int64_t hits = 0;
        // This is a sum rather than a count of matches: a bool adds 0 or 1, while a three-way
        // comparison can add -1.
        for (const PricePair& pair : pairs) hits += predicate(pair.a, pair.b);
        benchmark::DoNotOptimize(hits);
        // Makes the compiler assume memory has changed, so it cannot compute the sum once and
        // reuse it for later iterations.
        benchmark::ClobberMemory();
    }
    // One iteration covers all the pairs, so the item rate is per comparison while the reported
    // time is per pass.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}

void BM_PriceUtilEqual(benchmark::State& state) {
    run_pairs(state, [](double a, double b) { return Tavrin::PriceUtil::equal(a, b); });
}
void BM_RawEqual(benchmark::State& state) {
    run_pairs(state, [](double a, double b) { return std::fabs(a - b) < 0.000001; });
}
void BM_PriceUtilEqualLessThan(benchmark::State& state) {
    run_pairs(state, [](double a, double b) { return Tavrin::PriceUtil::equal_less_than(a, b); });
}
// As b is at least a, this holds for each sample pair, either by tolerance or by the second test.
void BM_RawEqualLessThan(benchmark::State& state) {
    run_pairs(state,
              [](double a, double b) { return std::fabs(a - b) < 0.000001 || b - a > 0.000001; });
}
void BM_PriceUtilCompare(benchmark::State& state) {
    run_pairs(state, [](double a, double b) { return Tavrin::PriceUtil::compare(a, b); });
}
void BM_RawCompare(benchmark::State& state) {
    // The tolerance is tested first, so a gap of 5e-7 gives 0. With these samples the remaining
    // pairs give -1, since a does not exceed b.
    run_pairs(state, [](double a, double b) {
        return std::fabs(a - b) < 0.000001 ? 0 : (a - b > 0.000001 ? 1 : -1);
    });
}
void BM_PriceUtilSameSide(benchmark::State& state) {
    // The shift places zero inside the price range so that signs can differ: 1 and 1.01 become
    // -0.005 and 0.005.
    run_pairs(state, [](double a, double b) {
        return Tavrin::PriceUtil::same_side(a - 1.005, b - 1.005);
    });
}
void BM_RawSameSide(benchmark::State& state) {
    run_pairs(state, [](double a, double b) {
        const double x = a - 1.005;
        const double y = b - 1.005;
        // A value within the tolerance of zero counts as being on both sides, so 0 matches 3
        // through the first half and -3 through the second.
        return ((std::fabs(x) < 0.000001 || x > 0.000001) &&
                (std::fabs(y) < 0.000001 || y > 0.000001)) ||
               ((std::fabs(x) < 0.000001 || 0 - x > 0.000001) &&
                (std::fabs(y) < 0.000001 || 0 - y > 0.000001));
    });
}
BENCHMARK(BM_PriceUtilEqual);
BENCHMARK(BM_RawEqual);
BENCHMARK(BM_PriceUtilEqualLessThan);
BENCHMARK(BM_RawEqualLessThan);
BENCHMARK(BM_PriceUtilCompare);
BENCHMARK(BM_RawCompare);
BENCHMARK(BM_PriceUtilSameSide);
BENCHMARK(BM_RawSameSide);

}  // namespace
