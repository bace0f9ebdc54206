/*
 * Computes SHA-1 digests with either portable rounds or the x86 SHA instructions, both behind one
 * block-function signature. digest picks the function once per process, and digestWith seeds the
 * five state words, runs the padded blocks through it and stores the result. digestBytes and
 * digestHex first pass through a length check. Both block functions must leave identical state
 * words, as callers cannot tell which one ran.
 */
#include "framework/util/rz_sha1.h"

#include <bit>
#include <utility>

#include "framework/base/rz_exception.h"
#include "framework/util/rz_digest_blocks.h"
#include "framework/util/rz_util.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define RZ_SHA1_X86 1
#endif

namespace kiv {

namespace {

using namespace digest_blocks;

inline uint32_t rotl(uint32_t x, int n) {
    return std::rotl(x, n);
}

using BlockFunction = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

// Portable rounds over a 16-word circular message schedule, one loop per round function so
// that the compiler can unroll each without branches.
struct Sha1Round {
    uint32_t a, b, c, d, e;
    uint32_t w[16];

    // Call once for each t in rising order: from 16 on, the new word overwrites slot t mod 16,
    // which held word t-16. For t=16 it combines slots 13, 8, 2 and 0.
    uint32_t word(int t) {
        if (t < 16) return w[t];
        const uint32_t next =
            rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = next;
        return next;
    }
    void mix(uint32_t f, uint32_t k, uint32_t word) {
        // Must be computed before the shifts below, which overwrite e and a.
        const uint32_t next = rotl(a, 5) + f + e + k + word;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
};

void blocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    for (; blocks; --blocks, data += 64) {
        Sha1Round r{state[0], state[1], state[2], state[3], state[4], {}};
        for (int i = 0; i < 16; ++i) r.w[i] = loadBe32(data + 4 * i);
        for (int t = 0; t < 20; ++t) r.mix(r.d ^ (r.b & (r.c ^ r.d)), 0x5a827999, r.word(t));
        for (int t = 20; t < 40; ++t) r.mix(r.b ^ r.c ^ r.d, 0x6ed9eba1, r.word(t));
        // Bitwise majority of b, c and d: 1100, 1010 and 0110 give 1110.
        for (int t = 40; t < 60; ++t)
            r.mix((r.b & r.c) | (r.d & (r.b | r.c)), 0x8f1bbcdc, r.word(t));
        for (int t = 60; t < 80; ++t) r.mix(r.b ^ r.c ^ r.d, 0xca62c1d6, r.word(t));
        state[0] += r.a;
        state[1] += r.b;
        state[2] += r.c;
        state[3] += r.d;
        state[4] += r.e;
    }
}

#ifdef RZ_SHA1_X86
// Lets these functions use the instructions without enabling them for the whole build, so they may
// run only after the processor check.
#define RZ_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds per step with the SHA extensions; msg[k % 4] holds words 4k..4k+3 when step k
// runs, and the schedule for the steps ahead is advanced right after it.
template <int K>
RZ_SHA_TARGET inline void shaStep(__m128i& abcd, __m128i& eSaved, __m128i msg[4],
                                  const uint8_t* data, __m128i byteSwap) {
    if constexpr (K < 4)
        msg[K] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * K)),
                                  byteSwap);
    // Later steps derive e from the a of four rounds earlier, rotated by 30; the first has no such
    // a and adds the words to the incoming e.
    const __m128i e =
        K == 0 ? _mm_add_epi32(eSaved, msg[0]) : _mm_sha1nexte_epu32(eSaved, msg[K % 4]);
    eSaved = abcd;
    // K / 5 selects the round function and constant: steps 0 to 4 use 0, steps 15 to 19 use 3. The
    // instruction needs it as a compile-time constant, hence the template parameter.
    abcd = _mm_sha1rnds4_epu32(abcd, e, K / 5);
    // Words 16 to 19 build up in msg[0] over steps 1, 2 and 3, one operation in each, ready for
    // step 4. The upper bounds stop work on words past step 19.
    if constexpr (K >= 1 && K + 3 <= 19)
        msg[(K + 3) % 4] = _mm_sha1msg1_epu32(msg[(K + 3) % 4], msg[K % 4]);
    if constexpr (K >= 2 && K + 2 <= 19)
        msg[(K + 2) % 4] = _mm_xor_si128(msg[(K + 2) % 4], msg[K % 4]);
    if constexpr (K >= 3 && K + 1 <= 19)
        msg[(K + 1) % 4] = _mm_sha1msg2_epu32(msg[(K + 1) % 4], msg[K % 4]);
}

template <int... K>
RZ_SHA_TARGET inline void shaSteps(std::integer_sequence<int, K...>, __m128i& abcd, __m128i& eSaved,
                                   __m128i msg[4], const uint8_t* data, __m128i byteSwap) {
    (shaStep<K>(abcd, eSaved, msg, data, byteSwap), ...);
}

RZ_SHA_TARGET void blocksShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
    // Reverses all 16 bytes, giving big-endian words with the first in the highest lane, where the
    // instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // The lower lanes must be zero, because step 0 adds this whole vector to the message words.
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks; --blocks, data += 64) {
        const __m128i abcdBefore = abcd, eBefore = e;
        __m128i msg[4];
        shaSteps(std::make_integer_sequence<int, 20>(), abcd, e, msg, data, byteSwap);
        // The saved vector holds abcd from before the last four rounds; this turns it into the
        // final e and adds the block's starting e.
        e = _mm_sha1nexte_epu32(e, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

// Leaf 1 reports SSSE3 and SSE4.1, leaf 7 the SHA extensions; a processor lacking either leaf
// counts as unsupported.
bool cpuHasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

BlockFunction chooseBlocks() {
    return cpuHasShaExtensions() ? blocksShaNi : blocksPortable;
}
#else
BlockFunction chooseBlocks() {
    return blocksPortable;
}
#endif

void digestWith(BlockFunction blocksOf, const void* data, size_t length, uint8_t out[20]) {
    uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    processPadded(data, length, true,
                  [&](const uint8_t* blocks, size_t count) { blocksOf(state, blocks, count); });
    for (int i = 0; i < 5; ++i) storeBe32(out + 4 * i, state[i]);
}

std::vector<uint8_t> digestChecked(const void* data, int length, const char* operation) {
    // Checked before the cast to size_t, which would turn -1 into an enormous length.
    if (length < 0)
        throw RZ_Exception(std::string("[RZ_Sha1::") + operation + "] negative length " +
                           std::to_string(length));
    std::vector<uint8_t> out(20);
    RZ_Sha1::digest(data, static_cast<size_t>(length), out.data());
    return out;
}

}  // namespace

void RZ_Sha1::digest(const void* data, size_t length, uint8_t out[20]) {
    // Initialised on first use, thread-safely, so the processor is queried only once.
    static const BlockFunction blocks = chooseBlocks();
    digestWith(blocks, data, length, out);
}

void RZ_Sha1::digestPortable(const void* data, size_t length, uint8_t out[20]) {
    digestWith(blocksPortable, data, length, out);
}

std::vector<uint8_t> RZ_Sha1::digestBytes(const void* data, int length) {
    return digestChecked(data, length, "digestBytes");
}

std::string RZ_Sha1::digestHex(const void* data, int length) {
    const std::vector<uint8_t> digest = digestChecked(data, length, "digestHex");
    return RZ_Util::toHex(digest.data(), digest.size());
}

}  // namespace kiv
