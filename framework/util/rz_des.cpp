/*
 * Encrypts a byte string with triple DES, building the DES block cipher from its standard tables.
 * RZ_TripleDes::encrypt cuts the key into three 8-byte parts, has makeSchedule derive sixteen
 * subkeys from each, pads the data and runs every 8-byte block through cryptBlock three times.
 * cryptBlock does the sixteen rounds, with feistel looking up a table that joins the S-boxes to
 * the round permutation. Blocks and keys are held as big-endian integers, so the first byte is the
 * most significant, as the bit numbering of the tables requires.
 */
#include "framework/util/rz_des.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "framework/base/rz_exception.h"

namespace kiv {

namespace {

// Bit positions count from 1 at the most significant bit, as in the DES standard.
// clang-format off
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kRoundPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                           26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                           3,  9, 19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                          23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                          41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                          44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of each key half, so both halves are back at their starting
// position after the last round.
constexpr uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes, row-major: row = outer bits of the 6-bit input, column = inner four bits.
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};
// clang-format on

// Picks bits of an `inBits`-wide value into a new value, first table entry most significant.
template <size_t N>
constexpr uint64_t permute(uint64_t in, int inBits, const uint8_t (&table)[N]) {
    // The result has as many bits as the table has entries, held at the low end. Position 1 of a
    // 64-bit input is reached by a shift of 63, position 64 by a shift of 0.
    uint64_t out = 0;
    for (const uint8_t position : table) out = out << 1 | ((in >> (inBits - position)) & 1);
    return out;
}

// Each S-box merged with the round permutation, indexed by the raw 6-bit group.
using SpTable = std::array<std::array<uint32_t, 64>, 8>;
// Permuting each box's output on its own and combining the results later equals permuting the
// joined 32 bits, because the permutation only moves bits. One lookup can therefore replace both
// steps.
constexpr SpTable makeSpTable() {
    SpTable table{};
    for (int box = 0; box < 8; ++box) {
        for (int group = 0; group < 64; ++group) {
            // For group 27, binary 011011, the outer bits 0 and 1 give row 1 and the inner bits
            // 1101 give column 13.
            const int row = (group >> 4 & 2) | (group & 1);
            const int column = group >> 1 & 0xF;
            // Box 0 fills the top four bits and box 7 the lowest four, which is the order the
            // permutation's positions count in.
            const uint64_t beforePermutation =
                static_cast<uint64_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
            table[box][group] =
                static_cast<uint32_t>(permute(beforePermutation, 32, kRoundPermutation));
        }
    }
    return table;
}
constexpr SpTable kSp = makeSpTable();

// `n` must be from 0 to 31. Zero is handled separately because shifting a 32-bit value by 32 is
// undefined.
inline uint32_t rotr(uint32_t x, int n) {
    return n ? (x >> n) | (x << (32 - n)) : x;
}

// The DES round function: mixes the right half with a 48-bit subkey, six bits per box. The boxes'
// outputs occupy separate bits, so XOR simply joins them.
uint32_t feistel(uint32_t right, uint64_t subkey) {
    uint32_t out = 0;
    for (int box = 0; box < 8; ++box) {
        // The expansion's group for this box: bits 4*box .. 4*box+5, wrapping around.
        const uint32_t expanded = rotr(right, (27 - 4 * box) & 31) & 0x3F;
        // The subkey sits in the low 48 bits: box 0 takes the top six through a shift of 42, box 7
        // the last six through a shift of 0.
        const uint32_t keyBits = static_cast<uint32_t>(subkey >> (42 - 6 * box)) & 0x3F;
        out ^= kSp[box][expanded ^ keyBits];
    }
    return out;
}

struct KeySchedule {
    uint64_t subkeys[16];
};

// Derives the subkeys in encryption order; cryptBlock reads them backwards to decrypt.
KeySchedule makeSchedule(const uint8_t key[8]) {
    uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = raw << 8 | key[i];
    const uint64_t choice = permute(raw, 64, kPermutedChoice1);  // parity bits drop out here
    uint32_t c = static_cast<uint32_t>(choice >> 28), d = static_cast<uint32_t>(choice & 0xFFFFFFF);
    KeySchedule schedule{};
    for (int round = 0; round < 16; ++round) {
        const int shift = kKeyShifts[round];
        // Rotates within 28 bits, and the mask drops what the left shift pushes above them. The
        // rotation builds on the previous round's halves, so the rounds must run in order.
        c = ((c << shift) | (c >> (28 - shift))) & 0xFFFFFFF;
        d = ((d << shift) | (d >> (28 - shift))) & 0xFFFFFFF;
        schedule.subkeys[round] = permute(static_cast<uint64_t>(c) << 28 | d, 56, kPermutedChoice2);
    }
    return schedule;
}

// Runs one 64-bit block through DES. Both directions share the same rounds and differ only in the
// order of the subkeys.
uint64_t cryptBlock(uint64_t block, const KeySchedule& schedule, bool decrypt) {
    const uint64_t permuted = permute(block, 64, kInitialPermutation);
    uint32_t left = static_cast<uint32_t>(permuted >> 32), right = static_cast<uint32_t>(permuted);
    for (int round = 0; round < 16; ++round) {
        const uint64_t subkey = schedule.subkeys[decrypt ? 15 - round : round];
        const uint32_t next = left ^ feistel(right, subkey);
        left = right;
        right = next;
    }
    // The right half goes on top, which undoes the swap of the last round. Without this, running
    // the rounds with reversed subkeys would not invert the encryption.
    return permute(static_cast<uint64_t>(right) << 32 | left, 64, kFinalPermutation);
}

}  // namespace

std::string RZ_TripleDes::encrypt(const char* key, const void* data, size_t length) {
    if (!key) throw RZ_Exception("[RZ_TripleDes::encrypt] key is null");
    uint8_t keyBytes[24] = {};
    // strnlen stops at the terminator or at 24 bytes, so a longer key is cut off and a shorter one
    // keeps the zeros behind it.
    std::memcpy(keyBytes, key, strnlen(key, sizeof keyBytes));
    const KeySchedule k1 = makeSchedule(keyBytes), k2 = makeSchedule(keyBytes + 8),
                      k3 = makeSchedule(keyBytes + 16);

    // Always between 1 and 8: five bytes of data get three bytes of value 3, and sixteen bytes get
    // eight of value 8. The padded size is thus a multiple of 8, which the loop below needs to
    // stay within the string.
    const size_t padding = 8 - length % 8;
    std::string out(static_cast<const char*>(data), length);
    out.append(padding, static_cast<char>(padding));
    for (size_t offset = 0; offset < out.size(); offset += 8) {
        uint64_t block = 0;
        for (int i = 0; i < 8; ++i) block = block << 8 | static_cast<uint8_t>(out[offset + i]);
        // Encrypts with the first key, decrypts with the second and encrypts with the third. With
        // three equal key parts the first two passes cancel out and the result is that of single
        // DES.
        block = cryptBlock(cryptBlock(cryptBlock(block, k1, false), k2, true), k3, false);
        // Stores the block from its last byte to its first, taking the low byte each time, which
        // restores the big-endian order it was read in.
        for (int i = 7; i >= 0; --i, block >>= 8) out[offset + i] = static_cast<char>(block & 0xFF);
    }
    return out;
}

}  // namespace kiv
