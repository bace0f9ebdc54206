// MD5 and SHA-1 against the published vectors (RFC 1321, FIPS 180 examples).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/util/rz_md5.h"
#include "framework/util/rz_sha1.h"

using namespace kiv;

namespace {

// Two lower-case digits per byte, high half first, the form in which the expected digests are
// written.
std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// A million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own.
std::string millionA() {
    return std::string(1000000, 'a');
}

}  // namespace

TEST(Md5Test, Rfc1321Vectors) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {millionA(), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    // The string form and the pointer-and-length form must agree on each input.
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(hex(RZ_MD5::digestBytes(input)), digest) << input.substr(0, 20);
        EXPECT_EQ(hex(RZ_MD5::digestBytes(input.data(), input.size())), digest);
    }
}

TEST(Md5Test, PaddingBoundaries) {
    // Lengths around the 56-byte padding limit and the block size take different tail paths.
    const std::pair<size_t, const char*> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& [length, digest] : cases)
        EXPECT_EQ(hex(RZ_MD5::digestBytes(std::string(length, 'a'))), digest) << length;
}

TEST(Sha1Test, Fips180Vectors) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {millionA(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // Each input goes through the hex form, the byte form and the portable routine, so an error in
    // a faster path cannot hide behind a matching hex text.
    for (const auto& [input, digest] : cases) {
        const int length = static_cast<int>(input.size());
        EXPECT_EQ(RZ_Sha1::digestHex(input.data(), length), digest) << input.substr(0, 20);
        EXPECT_EQ(hex(RZ_Sha1::digestBytes(input.data(), length)), digest);
        // digestPortable writes its 20 bytes into a buffer supplied by the caller.
        uint8_t portable[20];
        RZ_Sha1::digestPortable(input.data(), input.size(), portable);
        EXPECT_EQ(hex(std::vector<uint8_t>(portable, portable + 20)), digest);
    }
}

TEST(Sha1Test, FastPathMatchesPortableAtEveryTailLength) {
    std::string data;
    // The factor 37 is odd, so the first 256 bytes are all different and a skipped or repeated
    // byte changes the input.
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 37 + 11);
    // Lengths 0 to 300 run through each remainder modulo 64 at least four times, including the
    // empty input.
    for (size_t length = 0; length <= data.size(); ++length) {
        uint8_t fast[20], portable[20];
        RZ_Sha1::digest(data.data(), length, fast);
        RZ_Sha1::digestPortable(data.data(), length, portable);
        // Stops at the first differing length instead of reporting up to 301 failures.
        ASSERT_EQ(std::vector<uint8_t>(fast, fast + 20),
                  std::vector<uint8_t>(portable, portable + 20))
            << length;
    }
}

// These two take a signed length; a negative one converted to an unsigned size would become huge.
TEST(Sha1Test, NegativeLengthIsRefused) {
    EXPECT_THROW(RZ_Sha1::digestHex("x", -1), RZ_Exception);
    EXPECT_THROW(RZ_Sha1::digestBytes("x", -5), RZ_Exception);
}
