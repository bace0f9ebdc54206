// Access-key authentication pieces: state and type texts, the mask setting, the signature
// against the openssl command-line tool, the package and request bytes, and the rule that
// decides per endpoint, before any connect, whether the key may be sent.

#include "framework/rpc/access_key_auth.h"
#include "framework/util/rz_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kiv;

// Takes each state name to its number and back, so the two lookups cannot drift apart, then tries
// near misses of a valid name and numbers that have no text.
TEST(AuthTexts, StatesByExactNameAndTypes) {
    const std::pair<const char*, int32_t> table[] = {
        {"AUTH_INIT", -127},      {"AUTH_SUCC", 0},         {"AUTH_PROTO_ERR", -100},
        {"AUTH_WRONG_OBJ", -101}, {"AUTH_WRONG_AK", -102},  {"AUTH_WRONG_TIME", -103},
        {"AUTH_NOT_SUPPORT_ENC", -104}, {"AUTH_DEC_FAIL", -105}, {"AUTH_ERROR", -106},
    };
    for (const auto& [name, value] : table) {
        // Starts at 1, which no row of the table uses, so a lookup that returns true without
        // writing the state would still fail the next check.
        int32_t state = 1;
        EXPECT_TRUE(authStateFromName(name, state)) << name;
        EXPECT_EQ(state, value);
        EXPECT_EQ(authStateName(value), name);
    }
    // Wrong case, a trailing blank, a missing last letter, an empty text and a trailing newline
    // must all miss, and a miss leaves the caller's state at its old value.
    for (const char* other : {"auth_succ", "AUTH_SUCC ", "AUTH_SUC", "", "AUTH_SUCC\n"}) {
        int32_t state = 1;
        EXPECT_FALSE(authStateFromName(other, state)) << other;
        EXPECT_EQ(state, 1);
    }
    // Numbers outside the tables give an empty text rather than an error.
    EXPECT_EQ(authStateName(-1), "");
    EXPECT_EQ(authTypeText(0), "AUTH_TYPENONE");
    EXPECT_EQ(authTypeText(1), "AUTH_TYPELOCAL");
    EXPECT_EQ(authTypeText(2), "");
}

// Two hex digits make one mask byte, first pair first, in either letter case: "A0b1..." gives
// mask[0] = 0xa0.
TEST(AuthMaskSetting, SixteenHexDigitsOnly) {
    AuthMask mask{};
    EXPECT_TRUE(parseAuthMask("0102030405060708", mask));
    EXPECT_EQ(mask, (AuthMask{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(parseAuthMask("A0b1C2d3E4f5a6B7", mask));
    EXPECT_EQ(mask[0], 0xa0);
    EXPECT_EQ(mask[7], 0xb7);
    // In order: empty, 4 digits, 17 digits, 16 characters ending in a non-hex letter, and a
    // leading blank followed by 15 digits. The last two have the right length, so a length check
    // alone would let them through.
    for (const char* bad : {"", "0102", "01020304050607080", "010203040506070g", " 102030405060708"}) {
        EXPECT_FALSE(parseAuthMask(bad, mask)) << bad;
    }
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that cannot be started gives an empty string, which the callers' size assertions
    // then catch.
    if (pipe == nullptr) return out;
    char buffer[256];
    // Appending by the count read keeps zero bytes, which the raw cipher output may contain.
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Gives the digest as lower-case hex text without a newline, so its size is exactly 40 for sha1
// and 32 otherwise, which fits md5. The text goes between single quotes in the shell command and
// so must not contain one itself.
std::string hexDigest(const std::string& algorithm, const std::string& text) {
    return run("printf '%s' '" + text + "' | openssl dgst -" + algorithm + " -r | cut -c1-" +
               (algorithm == "sha1" ? "40" : "32") + " | tr -d '\\n'");
}

// Rebuilds the signature with the command-line tool: sha1 of the secret as hex text, sha1 of that
// text, the mask over its first 8 characters, then md5 of the result as the source of the cipher
// key. The first digest is the plaintext.
TEST(AuthSignature, MatchesTheOpensslToolStepByStep) {
    const std::string secret = "s3cr3t-Key";
    const AuthMask mask{0x5a, 0x01, 0x80, 0x00, 0x7f, 0x10, 0x22, 0x44};
    const std::string t1 = hexDigest("sha1", secret);
    ASSERT_EQ(t1.size(), 40u);
    std::string t3 = hexDigest("sha1", t1);
    ASSERT_EQ(t3.size(), 40u);
    // The mask is ORed in, so it can only set bits: a '0' (0x30) at index 2 becomes 0xb0 under
    // 0x80, while the 0x00 at index 3 leaves its character alone.
    for (size_t i = 0; i < 8; ++i) t3[i] = static_cast<char>(static_cast<uint8_t>(t3[i]) | mask[i]);
    // t3 may hold bytes above 0x7f: hand it to the tool through a file.
    const auto path = std::filesystem::temp_directory_path() / ("kiv_auth_t3_" + std::to_string(::getpid()));
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the tool opens it. The process id in the name keeps parallel test processes apart.
    std::ofstream(path, std::ios::binary) << t3;
    const std::string key = run("openssl dgst -md5 -r < " + path.string() + " | cut -c1-32 | tr -d '\\n'");
    std::filesystem::remove(path);
    ASSERT_EQ(key.size(), 32u);
    // The key is the first 24 characters of the md5 text taken as bytes, not the 12 bytes they
    // spell; toHex turns them into the 48 digits that -K expects for a 192-bit key.
    const std::string expected = run("printf '%s' '" + t1 + "' | openssl enc -des-ede3 -nosalt -K " +
                                     RZ_Util::toHex(key.substr(0, 24)));
    // 40 bytes of plaintext are padded to the next multiple of the 8-byte block, giving 48.
    ASSERT_EQ(expected.size(), 48u);
    EXPECT_EQ(RZ_Util::toHex(authSignature(secret, mask)), RZ_Util::toHex(expected));
    // Another mask gives another key.
    EXPECT_NE(authSignature(secret, AuthMask{}), authSignature(secret, mask));
}

TEST(AuthPackage, BareFieldsAndTheRequestAroundThem) {
    BasicAuthInfo info;
    info.objName = "O";
    info.accessKey = "K";
    info.secretKey = "S";
    const AuthMask mask{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<char> bytes = encodeAuthPackage(info, mask, 1700000000);
    // objName and accessKey as one-byte-length strings first: no struct markers around them.
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), std::string("\x16\x01O\x26\x01K", 6));
    BasicAuthPackage package;
    ZelInputStream is(bytes.data(), bytes.size());
    package.readFrom(is);
    EXPECT_EQ(package.objName, "O");
    EXPECT_EQ(package.accessKey, "K");
    EXPECT_EQ(package.time, 1700000000);
    EXPECT_EQ(package.hashMethod, "sha1");
    EXPECT_EQ(package.signature, authSignature("S", mask));
    // The signature is the last field, so its 48 bytes end the package.
    EXPECT_EQ(std::string(bytes.end() - 48, bytes.end()), package.signature);

    BasicAuthPackage empty;  // tags 1-3 always, 4 only when not "sha1", 5 only when not empty
    ZelOutputStream<BufferWriterVector> os;
    empty.writeTo(os);
    const std::vector<char> bare = os.takeBuffer();
    // Leaving the default makes the method field appear in the output, hence the longer result.
    empty.hashMethod = "md5";
    ZelOutputStream<BufferWriterVector> os2;
    empty.writeTo(os2);
    EXPECT_GT(os2.takeBuffer().size(), bare.size());

    const BasePacket request = makeAuthRequest(bytes);
    EXPECT_EQ(request.version, 1);
    EXPECT_EQ(request.packetType, 0);
    EXPECT_EQ(request.messageType, 0x40);
    EXPECT_EQ(request.requestId, 1);
    EXPECT_EQ(request.servantName, "authServant");
    EXPECT_EQ(request.funcName, "kivInnerAuthServer");
    EXPECT_EQ(request.buffer, bytes);
}

TEST(AuthEndpointRule, DecidedPerEndpointBeforeAnyConnect) {
    AuthSettings good;
    good.maskText = "0102030405060708";
    good.accessKey = "ak";
    good.secretKey = "sk";
    struct Case {
        std::string endpoint;
        bool plain;
        bool refused;
        bool warning;
    } cases[] = {
        {"tcp -h 127.0.0.1 -p 1 -e 1", false, false, false},
        {"tcp -h 127.9.8.7 -p 1 -e 1", false, false, false},
        {"tcp -h ::1 -p 1 -e 1", false, false, false},
        {"tcp -h ::ffff:127.0.0.1 -p 1 -e 1", false, false, false},
        {"tcp -h 10.1.2.3 -p 1 -e 1", false, true, false},
        {"tcp -h 128.0.0.1 -p 1 -e 1", false, true, false},
        {"tcp -h localhost -p 1 -e 1", false, true, false},
        {"tcp -h 2001:db8::1 -p 1 -e 1", false, true, false},
        {"tcp -h 10.1.2.3 -p 1 -e 1", true, false, true},
        {"ssl -h 10.1.2.3 -p 1 -e 1", false, false, false},
        {"tcp -h 10.1.2.3 -p 1", false, false, false},
    };
    for (const auto& c : cases) {
        AuthSettings settings = good;
        settings.plainAllowed = c.plain;
        const AuthDecision d = decideEndpointAuth(RZ_Endpoint(c.endpoint), settings);
        EXPECT_EQ(d.refused, c.refused) << c.endpoint << " plain " << c.plain << ": " << d.reason;
        EXPECT_EQ(d.plainWarning, c.warning) << c.endpoint;
    }
    // This endpoint passes with the unchanged settings, as the first row shows, so each refusal
    // below comes from the one thing changed.
    const RZ_Endpoint local("tcp -h 127.0.0.1 -p 1 -e 1");
    AuthSettings s = good;
    s.proxyHost = "10.0.0.9";  // the key would travel to the proxy in clear
    EXPECT_TRUE(decideEndpointAuth(local, s).refused);
    // The unary plus turns each lambda into a plain function pointer; without it the list would
    // hold four different types and the loop would not compile.
    for (auto change : {+[](AuthSettings& a) { a.maskText.clear(); },
                        +[](AuthSettings& a) { a.maskText = "xyz"; },
                        +[](AuthSettings& a) { a.accessKey.clear(); },
                        +[](AuthSettings& a) { a.secretKey.clear(); }}) {
        AuthSettings bad = good;
        change(bad);
        EXPECT_TRUE(decideEndpointAuth(local, bad).refused);
    }
    // Type 2 has no text in authTypeText, and it is refused even on loopback with complete
    // settings.
    RZ_Endpoint other = local;
    other.setAuthType(2);  // possible from locator records
    EXPECT_TRUE(decideEndpointAuth(other, good).refused);
}

}  // namespace
