#pragma once
// Field heads of the tagged binary codec: a type nibble and a tag, plus the constants both
// directions share.

#include <cstdint>

namespace kiv {

// Low nibble of a field head.
enum class ZelHeadType : uint8_t {
    Char = 0,
    Short = 1,
    Int32 = 2,
    Int64 = 3,
    Float = 4,
    Double = 5,
    String1 = 6,
    String4 = 7,
    Map = 8,
    List = 9,
    StructBegin = 10,
    StructEnd = 11,
    ZeroTag = 12,
    SimpleList = 13,
    CompressedDouble = 14,
};

// A decoded head: its type, its tag and how many bytes it took (1, or 2 for tags from 15).
struct ZelHead {
    ZelHeadType type;
    uint8_t tag;
    uint8_t size;
};

// Longest string either side accepts.
inline constexpr uint64_t kZelMaxStringSize = 104857600;

// Register value meaning "no decimal precision": floating-point fields go out as plain IEEE.
inline constexpr uint8_t kZelNoPrecision = 255;
inline constexpr uint8_t kZelMaxPrecision = 15;

// Exact powers of ten indexed by precision; writers and readers scale with the same table.
inline constexpr int64_t kZelPowerOfTen[16] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
};

}  // namespace kiv
