#pragma once
// Shared by the framework's MD5 and SHA-1: byte-order loads and stores, and the Merkle-Damgard
// walk over 64-byte blocks with its padding (0x80, zeros, the 64-bit bit count).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv::digest_blocks {

inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    return v;
}

inline uint32_t loadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap32(v);
    return v;
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Runs `blocks(data, count)` over every whole block and then over the padded tail, whose bit
// count is stored big-endian (SHA-1) or little-endian (MD5).
template <typename Blocks>
void processPadded(const void* data, size_t length, bool bigEndianCount, Blocks&& blocks) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const size_t whole = length / 64;
    if (whole) blocks(p, whole);

    uint8_t tail[128] = {};
    const size_t rest = length - whole * 64;
    if (rest) std::memcpy(tail, p + whole * 64, rest);
    tail[rest] = 0x80;
    const size_t tailLength = rest < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    uint8_t* count = tail + tailLength - 8;
    if (bigEndianCount) {
        storeBe32(count, static_cast<uint32_t>(bits >> 32));
        storeBe32(count + 4, static_cast<uint32_t>(bits));
    } else {
        storeLe32(count, static_cast<uint32_t>(bits));
        storeLe32(count + 4, static_cast<uint32_t>(bits >> 32));
    }
    blocks(tail, tailLength / 64);
}

}  // namespace kiv::digest_blocks
