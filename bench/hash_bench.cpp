// MD5 and SHA-1 throughput: the framework's own code against libcrypto.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "framework/util/rz_md5.h"
#include "framework/util/rz_sha1.h"

namespace {

// Hashes the same generated bytes with two implementations of each digest, so that their speeds
// can be compared. Each benchmark passes a small lambda to run, which builds the input, times the
// calls and reports bytes per second. The input repeats every 256 bytes, starting 7, 138, 13, as
// each product is cut to one byte.
std::string input(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    return data;
}

template <typename Digest>
void run(benchmark::State& state, Digest digest) {
    // Built once, outside the timed loop, so only the hashing is measured.
    const std::string data = input(static_cast<size_t>(state.range(0)));
    // Large enough for any digest libcrypto offers, so the same buffer serves MD5 and SHA-1.
    uint8_t out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        digest(data, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Md5_Tavrin(benchmark::State& state) {
    run(state,
        [](const std::string& d, uint8_t* out) { kiv::RZ_MD5::digest(d.data(), d.size(), out); });
}
void BM_Md5_Libcrypto(benchmark::State& state) {
    run(state, [](const std::string& d, uint8_t* out) {
        // The null length pointer is allowed: the digest size is fixed by the algorithm.
        EVP_Digest(d.data(), d.size(), out, nullptr, EVP_md5(), nullptr);
    });
}
void BM_Sha1_Tavrin(benchmark::State& state) {
    run(state,
        [](const std::string& d, uint8_t* out) { kiv::RZ_Sha1::digest(d.data(), d.size(), out); });
}
void BM_Sha1_Libcrypto(benchmark::State& state) {
    run(state, [](const std::string& d, uint8_t* out) {
        EVP_Digest(d.data(), d.size(), out, nullptr, EVP_sha1(), nullptr);
    });
}
// The plain rounds, as on a processor without SHA extensions.
void BM_Sha1_TavrinPortable(benchmark::State& state) {
    run(state, [](const std::string& d, uint8_t* out) {
        kiv::RZ_Sha1::digestPortable(d.data(), d.size(), out);
    });
}

// 1 MB for throughput, 40 bytes as the access-key signature hashes.
BENCHMARK(BM_Md5_Tavrin)->Arg(1 << 20)->Arg(40);
BENCHMARK(BM_Md5_Libcrypto)->Arg(1 << 20)->Arg(40);
BENCHMARK(BM_Sha1_Tavrin)->Arg(1 << 20)->Arg(40);
BENCHMARK(BM_Sha1_Libcrypto)->Arg(1 << 20)->Arg(40);
BENCHMARK(BM_Sha1_TavrinPortable)->Arg(1 << 20);

}  // namespace
