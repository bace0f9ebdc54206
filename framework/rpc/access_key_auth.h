#pragma once
// Access-key authentication of client connections: the auth states and types with their texts,
// the signature derived from the secret key, the package and request a connection sends first,
// and the rule that decides, before any connect, whether an endpoint may be authenticated.
//
// The signature depends on the secret alone (not on the package's time), so whoever sees it can
// replay it: it only travels over TLS or to loopback unless "auth-plain" allows otherwise.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/net/rz_endpoint.h"
#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"
#include "framework/rpc/base_packet.h"

namespace kiv {

// What a connection holds for an object's authentication; never sent as such.
struct BasicAuthInfo : public ZelStructBase {
    std::string objName;
    std::string accessKey;
    std::string secretKey;
    std::string className() const override { return "kiv::BasicAuthInfo"; }
};

// The package sent to prove the access key, written as bare fields: tags 1 to 3 always,
// `hashMethod` only when it is not "sha1", `signature` only when not empty.
struct BasicAuthPackage : public ZelStructBase {
    std::string objName;
    std::string accessKey;
    int64_t time = 0;
    std::string hashMethod = "sha1";
    std::string signature;  // raw bytes

    std::string className() const override { return "kiv::BasicAuthPackage"; }
    void resetDefault() { *this = BasicAuthPackage(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(objName, 1);
        os.write(accessKey, 2);
        os.write(time, 3);
        if (hashMethod != "sha1") os.write(hashMethod, 4);
        if (!signature.empty()) os.write(signature, 5);
    }
    void readFrom(ZelInputStream& is);
};

// Auth states of a connection, name and value.
#define KIV_AUTH_STATES(X)       \
    X(AUTH_INIT, -127)           \
    X(AUTH_SUCC, 0)              \
    X(AUTH_PROTO_ERR, -100)      \
    X(AUTH_WRONG_OBJ, -101)      \
    X(AUTH_WRONG_AK, -102)       \
    X(AUTH_WRONG_TIME, -103)     \
    X(AUTH_NOT_SUPPORT_ENC, -104) \
    X(AUTH_DEC_FAIL, -105)       \
    X(AUTH_ERROR, -106)

enum AuthState : int32_t {
#define KIV_AUTH_STATE_ENUM(name, value) name = value,
    KIV_AUTH_STATES(KIV_AUTH_STATE_ENUM)
#undef KIV_AUTH_STATE_ENUM
};

// The state's name; empty for values not in the table.
std::string authStateName(int32_t state);
// The state of an exact name (case and length exact); false for any other text.
bool authStateFromName(const std::string& name, int32_t& state);
// "AUTH_TYPENONE", "AUTH_TYPELOCAL"; empty for other auth types.
std::string authTypeText(int authType);

using AuthMask = std::array<uint8_t, 8>;

// 16 hexadecimal digits (either case) into the eight mask bytes; false for anything else.
bool parseAuthMask(const std::string& text, AuthMask& mask);

// The 48 raw bytes of DES-EDE3-ECB (PKCS#5) of t1 = hex SHA-1 of the secret, keyed by the hex
// MD5 of t2 = hex SHA-1 of t1 with its first eight characters OR-ed with the mask bytes.
std::string authSignature(const std::string& secretKey, const AuthMask& mask);

// The encoded package (bare fields) for the info at the given time.
std::vector<char> encodeAuthPackage(const BasicAuthInfo& info, const AuthMask& mask, int64_t nowSec);

// The request packet that carries the package: version 1, message type 0x40, request id 1, to
// "authServant" / "kivInnerAuthServer".
BasePacket makeAuthRequest(std::vector<char> package);

// True for literal loopback addresses (127.0.0.0/8, ::1, IPv4-mapped 127/8); names are not.
bool isLoopbackLiteral(const std::string& host);

// What a connection needs to decide about authenticating an endpoint.
struct AuthSettings {
    std::string maskText;   // communicator property "auth-mask"
    bool plainAllowed = false;  // communicator property "auth-plain" is "1"
    std::string accessKey;  // servant property "accesskey"
    std::string secretKey;  // servant property "secretkey"
    std::string proxyHost;  // the connect proxy's host, when one carries the connection
};

struct AuthDecision {
    bool refused = false;
    bool plainWarning = false;  // allowed over plain TCP beyond loopback by "auth-plain"
    std::string reason;
};

// Decides, before any connect, whether the endpoint can be used: auth type 0 always; type 1
// needs a valid mask, a non-empty access key and secret, and TLS or a loopback peer (or
// "auth-plain"); any other type is refused.
AuthDecision decideEndpointAuth(const RZ_Endpoint& endpoint, const AuthSettings& settings);

}  // namespace kiv
