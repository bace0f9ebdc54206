/*
 * Decides whether an endpoint may receive the access key and builds the bytes that prove it.
 * decideEndpointAuth checks the type, mask, keys and route, and gives a reason with each refusal.
 * encodeAuthPackage then derives the signature and encodes the package, which makeAuthRequest
 * wraps in a request packet. The functions keep no state between calls.
 */
#include "framework/rpc/access_key_auth.h"

#include <arpa/inet.h>

#include <cstring>

#include "framework/codec/zel_stream.h"
#include "framework/util/rz_des.h"
#include "framework/util/rz_md5.h"
#include "framework/util/rz_sha1.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

std::string sha1Hex(const std::string& bytes) {
    uint8_t digest[20];
    RZ_Sha1::digest(bytes.data(), bytes.size(), digest);
    return RZ_Util::toHex(digest, sizeof digest);
}

std::string md5Hex(const std::string& bytes) {
    uint8_t digest[16];
    RZ_MD5::digest(bytes.data(), bytes.size(), digest);
    return RZ_Util::toHex(digest, sizeof digest);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void BasicAuthPackage::readFrom(ZelInputStream& is) {
    // Resetting first drops values of an earlier read and puts back "sha1", which writeTo leaves
    // out of the stream.
    resetDefault();
    is.read(objName, 1, false);
    is.read(accessKey, 2, false);
    is.read(time, 3, false);
    is.read(hashMethod, 4, false);
    is.read(signature, 5, false);
}

std::string authStateName(int32_t state) {
    switch (state) {
#define KIV_AUTH_STATE_NAME(name, value) \
    case value:                          \
        return #name;
        KIV_AUTH_STATES(KIV_AUTH_STATE_NAME)
#undef KIV_AUTH_STATE_NAME
    }
    return "";
}

bool authStateFromName(const std::string& name, int32_t& state) {
#define KIV_AUTH_STATE_FROM_NAME(text, value) \
    if (name == #text) {                      \
        state = value;                        \
        return true;                          \
    }
    KIV_AUTH_STATES(KIV_AUTH_STATE_FROM_NAME)
#undef KIV_AUTH_STATE_FROM_NAME
    return false;
}

std::string authTypeText(int authType) {
    switch (authType) {
        case AUTH_TYPENONE:
            return "AUTH_TYPENONE";
        case AUTH_TYPELOCAL:
            return "AUTH_TYPELOCAL";
        default:
            return "";
    }
}

// The mask is filled as digits are read, so after a bad digit it may be partly overwritten; use it
// only when the result is true.
bool parseAuthMask(const std::string& text, AuthMask& mask) {
    if (text.size() != 2 * mask.size()) return false;
    for (size_t i = 0; i < mask.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7, which is 0xa7.
        mask[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::string authSignature(const std::string& secretKey, const AuthMask& mask) {
    const std::string t1 = sha1Hex(secretKey);
    std::string t3 = sha1Hex(t1);
    for (size_t i = 0; i < mask.size(); ++i) {
        // The OR works on the character codes of the hex text, not on the digit values: '1' (0x31)
        // with mask byte 0x40 becomes 'q' (0x71). The text has 40 characters, so the eight indexes
        // are in range.
        t3[i] = static_cast<char>(static_cast<uint8_t>(t3[i]) | mask[i]);
    }
    const std::string key = md5Hex(t3);
    // The plaintext is the 40 hex characters of t1; padding to a multiple of eight brings the
    // result to 48 bytes.
    return RZ_TripleDes::encrypt(key.c_str(), t1.data(), t1.size());
}

// The secret enters the package only through the signature. hashMethod keeps its default and is
// therefore not written.
std::vector<char> encodeAuthPackage(const BasicAuthInfo& info, const AuthMask& mask, int64_t nowSec) {
    BasicAuthPackage package;
    package.objName = info.objName;
    package.accessKey = info.accessKey;
    package.time = nowSec;
    package.signature = authSignature(info.secretKey, mask);
    ZelOutputStream<BufferWriterVector> os;
    package.writeTo(os);
    return os.takeBuffer();
}

BasePacket makeAuthRequest(std::vector<char> package) {
    BasePacket request;
    request.version = 1;
    request.packetType = 0;
    request.messageType = kMessageTypeSetName;
    request.requestId = 1;
    request.servantName = "authServant";
    request.funcName = "kivInnerAuthServer";
    request.buffer = std::move(package);
    return request;
}

bool isLoopbackLiteral(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

AuthDecision decideEndpointAuth(const RZ_Endpoint& endpoint, const AuthSettings& settings) {
    AuthDecision decision;
    const int type = endpoint.getAuthType();
    if (type == AUTH_TYPENONE) return decision;
    // Refusal is the starting point from here on, so each early return below refuses; only the
    // last lines clear it.
    decision.refused = true;
    if (type != AUTH_TYPELOCAL) {
        decision.reason = "unsupported auth type " + std::to_string(type);
        return decision;
    }
    AuthMask mask{};
    if (!parseAuthMask(settings.maskText, mask)) {
        decision.reason = "communicator property auth-mask is not 16 hex digits";
        return decision;
    }
    if (settings.accessKey.empty() || settings.secretKey.empty()) {
        decision.reason = "servant property accesskey or secretkey is empty";
        return decision;
    }
    const bool tls = endpoint.getType() == RZ_Endpoint::SSL;
    // With a proxy the bytes leave for the proxy first, so both the proxy and the endpoint must be
    // loopback literals. The name "localhost" does not count as local.
    const bool local = isLoopbackLiteral(endpoint.getHost()) &&
                       (settings.proxyHost.empty() || isLoopbackLiteral(settings.proxyHost));
    if (!tls && !local) {
        if (!settings.plainAllowed) {
            decision.reason = "access key over plain tcp to a host outside loopback (auth-plain is not 1)";
            return decision;
        }
        decision.plainWarning = true;
    }
    decision.refused = false;
    return decision;
}

}  // namespace kiv
