// Triple DES against cipher texts produced by an independent implementation (OpenSSL's
// des-ede3 in ECB mode with PKCS #5 padding).
#include <gtest/gtest.h>

#include <string>

#include "framework/base/rz_exception.h"
#include "framework/util/rz_des.h"

using namespace kiv;

namespace {

std::string hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace

TEST(TripleDesTest, MatchesOracle) {
    struct Case {
        const char* key;
        std::string data;
        const char* cipher;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwx", "", "15408d6fe15805a3"},
        {"abcdefghijklmnopqrstuvwx", "12345678", "e0b9e7206cc7b02415408d6fe15805a3"},
        {"abcdefghijklmnopqrstuvwx", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "82ec867900bb6b348fb6b7fc8fbbc5b4a3085e76d222d3d67a87258e33b50b4b"
         "aa079423576d8fc115408d6fe15805a3"},
        // Only the first 24 characters of a longer key take part.
        {"abcdefghijklmnopqrstuvwxyz012345", "12345678", "e0b9e7206cc7b02415408d6fe15805a3"},
        // An 8-character key leaves K2 and K3 zero.
        {"12345678", "hello, world", "8284d633ce07f0dc5bac9e2c0da1e247"},
        {"0123456789abcdefghijklmn", std::string("\x00\x01\x02\xff\xfe\x00\x80", 7),
         "314b64e2560db105"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(RZ_TripleDes::encrypt(c.key, c.data.data(), c.data.size())), c.cipher)
            << c.key << " / " << c.data.size();
}

TEST(TripleDesTest, EqualKeysAreSingleDes) {
    // The classic single-DES vector for key 0123456789abcdef, followed by the padding block.
    const std::string key = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    const std::string plain = "Now is the time for all ";
    EXPECT_EQ(hex(RZ_TripleDes::encrypt((key + key + key).c_str(), plain.data(), plain.size())),
              "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53086f9a1d74c94d4e");
}

TEST(TripleDesTest, ParityBitsAreIgnored) {
    const std::string data = "parity";
    // 'a' (0x61) and '`' (0x60) differ only in the lowest bit.
    EXPECT_EQ(RZ_TripleDes::encrypt("abcdefghijklmnopqrstuvwx", data.data(), data.size()),
              RZ_TripleDes::encrypt("`bcdefghijklmnopqrstuvwx", data.data(), data.size()));
}

TEST(TripleDesTest, PaddedLengths) {
    const std::string data(64, 'z');
    const std::pair<size_t, size_t> cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {40, 48}, {47, 48}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(RZ_TripleDes::encrypt("k", data.data(), in).size(), out) << in;
    EXPECT_THROW(RZ_TripleDes::encrypt(nullptr, data.data(), 8), RZ_Exception);
}
