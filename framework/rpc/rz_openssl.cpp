/*
 * Runs TLS over memory buffers instead of sockets, so the caller does the network I/O. A context
 * is built once from files and shared by sessions; each session is created from it, given its role
 * with init() and, for a client, a peer name before the handshake. Received bytes are fed in
 * through handshake() or read(); decrypted data collects in plain_, while bytes for the peer are
 * appended to the caller's `out` buffer. That holds for handshake replies, alerts and encrypted
 * writes alike, so `out` must be sent after each call, even a failed one.
 */
#include "framework/rpc/rz_openssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "framework/log/rz_log.h"

namespace kiv {

namespace {

// Contexts may be created from several threads; the flag lets one of them initialise the library
// while the others wait.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

// Any fixed value: the session cache is off.
constexpr unsigned char kSessionIdContext[8] = {'k', 'i', 'v', '-', 't', 'l', 's', '1'};

// Takes ownership of the context and frees it; null is fine, as SSL_CTX_free ignores it. The error
// text is fetched once and used twice, because reading it empties OpenSSL's error queue.
RZ_OpenSSL::CTXPtr failContext(SSL_CTX* context, const char* step) {
    const std::string errors = RZ_OpenSSL::errorText();
    std::fprintf(stderr, "[RZ_OpenSSL::createContext] %s failed: %s\n", step, errors.c_str());
    KIV_FLOG(kLogError) << "[RZ_OpenSSL::createContext] " << step << " failed: " << errors
                        << std::endl;
    SSL_CTX_free(context);
    return nullptr;
}

// Loads what the files name; the verification mode is set by the caller.
RZ_OpenSSL::CTXPtr finishContext(SSL_CTX* context, const std::string& caFile,
                                 const std::string& certFile, const std::string& keyFile,
                                 const std::string& ciphers) {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Refuses peers without secure renegotiation support, which these two options would let
    // through.
    SSL_CTX_clear_options(context,
                          SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        return failContext(context, "minimum protocol version");
    }
    if (SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext) != 1) {
        return failContext(context, "session id context");
    }
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        return failContext(context, "CA file");
    }
    if (!certFile.empty() &&
        SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
        return failContext(context, "certificate file");
    }
    if (!keyFile.empty()) {
        if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            return failContext(context, "key file");
        }
        // Catches a key that does not belong to the certificate here, rather than in the first
        // handshake.
        if (SSL_CTX_check_private_key(context) != 1) return failContext(context, "key check");
    }
    // This list governs TLS 1.2; the TLS 1.3 suites are configured separately in OpenSSL and keep
    // their defaults.
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1) {
        return failContext(context, "cipher list");
    }
    return std::make_shared<RZ_OpenSSL::CTX>(context);
}

}  // namespace

// Sessions hold their own reference to the SSL_CTX, so they may outlive this object.
RZ_OpenSSL::CTX::~CTX() { SSL_CTX_free(ctx); }

RZ_OpenSSL::CTXPtr RZ_OpenSSL::createContext(const std::string& caFile,
                                             const std::string& certFile,
                                             const std::string& keyFile, bool verifyClient,
                                             const std::string& ciphers) {
    initLibrary();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) return failContext(nullptr, "context");
    int mode = SSL_VERIFY_NONE;
    // With a CA file, a server asks clients for a certificate and checks one that is sent;
    // `verifyClient` also turns away clients that send none.
    if (!caFile.empty()) {
        mode = SSL_VERIFY_PEER;
        if (verifyClient) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(context, mode, nullptr);
    return finishContext(context, caFile, certFile, keyFile, ciphers);
}

RZ_OpenSSL::CTXPtr RZ_OpenSSL::createClientContext(const std::string& caFile,
                                                   const std::string& certFile,
                                                   const std::string& keyFile,
                                                   const std::string& ciphers) {
    initLibrary();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) return failContext(nullptr, "context");
    // The server's certificate chain must verify, or the handshake fails. Whether it was issued
    // for the wanted host is checked once setPeerName() has been called on the session.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Without a CA file the system's default certificate locations are used; a given file takes
    // their place.
    if (caFile.empty() && SSL_CTX_set_default_verify_paths(context) != 1) {
        return failContext(context, "default verify paths");
    }
    return finishContext(context, caFile, certFile, keyFile, ciphers);
}

// Returns null when the context is missing or an allocation fails. The new session has no role
// yet; init() sets it.
std::shared_ptr<RZ_OpenSSL> RZ_OpenSSL::createSession(const CTXPtr& context) {
    if (!context || context->ctx == nullptr) return nullptr;
    SSL* ssl = SSL_new(context->ctx);
    if (ssl == nullptr) return nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        // Until SSL_set_bio hands them over, the two buffers must be freed separately; afterwards
        // SSL_free releases them too. BIO_free accepts null, so it does not matter which
        // allocation failed.
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        return nullptr;
    }
    // Empty buffers mean "retry later", not end of data.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    // A repeated write may then pass the same bytes from another address, as happens when the
    // caller's buffer has been moved.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::make_shared<RZ_OpenSSL>(ssl);
}

RZ_OpenSSL::RZ_OpenSSL(SSL* session) : ssl_(session) {}

RZ_OpenSSL::~RZ_OpenSSL() { release(); }

// May be called repeatedly. Afterwards handshake(), read() and write() report an error instead of
// touching the freed session.
void RZ_OpenSSL::release() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    handshaked_ = false;
    lastError_ = 0;
}

void RZ_OpenSSL::init(bool serverRole) {
    handshaked_ = false;
    server_ = serverRole;
    lastError_ = 0;
}

// Call it before the handshake, as the name travels in the client's first message. An empty host
// is refused because OpenSSL would take it as a request to check no name.
bool RZ_OpenSSL::setPeerName(const std::string& host) {
    if (ssl_ == nullptr || host.empty()) return false;
    std::string bare = host;
    // IPv6 hosts in URLs come in brackets: "[::1]" becomes "::1", which inet_pton can read.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char address[16];
    const bool literal = inet_pton(AF_INET, bare.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, bare.c_str(), address) == 1;
    if (literal) {
        // An address is checked against the certificate's IP entries, and never sent as SNI.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), bare.c_str()) == 1;
    }
    return SSL_set1_host(ssl_, bare.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl_, bare.c_str()) == 1;
}

namespace {

// Memory buffers take int lengths: larger inputs go in pieces.
void feedInput(SSL* ssl, const char* data, size_t length) {
    BIO* bio = SSL_get_rbio(ssl);
    while (length > 0) {
        // 2.5 GiB of input, for example, goes in as pieces of 1, 1 and 0.5 GiB.
        const int piece = static_cast<int>(std::min<size_t>(length, 1 << 30));
        const int written = BIO_write(bio, data, piece);
        if (written <= 0) return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

void RZ_OpenSSL::drainOutput(RZ_NetWorkBuffer& out) {
    BIO* bio = SSL_get_wbio(ssl_);
    std::vector<char> piece(kWritePiece);
    for (;;) {
        const int got = BIO_read(bio, piece.data(), static_cast<int>(piece.size()));
        if (got <= 0) break;
        out.addBuffer(piece.data(), static_cast<size_t>(got));
    }
}

// Returns 0 both when the handshake is finished and when it needs more bytes from the peer;
// handshaked_ tells the two apart. Other values are SSL_get_error codes. A client starts by
// calling it without data, which puts its first message into `out`.
int RZ_OpenSSL::handshake(RZ_NetWorkBuffer& out, const char* data, size_t length) {
    if (ssl_ == nullptr) return SSL_ERROR_SSL;
    if (data != nullptr && length > 0) feedInput(ssl_, data, length);
    // SSL_get_error also looks at the thread's error queue, so a leftover entry from another
    // session would be taken for a failure of this one.
    ERR_clear_error();
    const int result = server_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    lastError_ = 0;
    if (result <= 0) {
        lastError_ = SSL_get_error(ssl_, result);
        if (lastError_ != SSL_ERROR_WANT_READ) {
            // The alert telling the peer why is sent too.
            drainOutput(out);
            return lastError_;
        }
    }
    if (result == 1) handshaked_ = true;
    drainOutput(out);
    return 0;
}

// `out` receives bytes to send to the peer, not the decrypted data, which is appended to plain_.
// Returns 0 on success, including when the input ends in the middle of a record; the rest is
// decrypted once it arrives.
int RZ_OpenSSL::read(const char* data, size_t length, RZ_NetWorkBuffer& out) {
    if (ssl_ == nullptr) return 1;
    if (!handshaked_) {
        plain_.clearBuffers();
        const int result = handshake(out, data, length);
        if (result != 0) return result;
        if (!handshaked_) return 0;
        // Application bytes that came with the last handshake flight are in the read buffer.
    } else if (data != nullptr && length > 0) {
        feedInput(ssl_, data, length);
    }
    std::vector<char> piece(kReadPiece);
    int result = 0;
    // One input may hold several records, so it reads until OpenSSL has no complete record left.
    for (;;) {
        ERR_clear_error();
        result = SSL_read(ssl_, piece.data(), static_cast<int>(piece.size()));
        if (result <= 0) break;
        plain_.addBuffer(piece.data(), static_cast<size_t>(result));
    }
    const int kind = SSL_get_error(ssl_, result);
    // Running out of input and the peer's orderly TLS close both count as success.
    lastError_ = (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_ZERO_RETURN) ? 0 : kind;
    // A TLS 1.3 session ticket or a key update may have produced bytes to send.
    drainOutput(out);
    return lastError_ == 0 ? 0 : 1;
}

// Gives -1 before the handshake has finished, so answers must be held back until then, as the
// network thread does.
int RZ_OpenSSL::write(const char* data, size_t length, RZ_NetWorkBuffer& out) {
    if (ssl_ == nullptr || !handshaked_) return -1;
    if (length == 0) return 0;
    ERR_clear_error();
    size_t written = 0;
    // Partial writes are not enabled, so success means the whole input was encrypted and `written`
    // needs no check.
    const int result = SSL_write_ex(ssl_, data, length, &written);
    if (result > 0) {
        lastError_ = 0;
        drainOutput(out);
        return 0;
    }
    lastError_ = SSL_get_error(ssl_, result);
    return lastError_;
}

std::string RZ_OpenSSL::errorText() {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return std::string();
    ERR_print_errors(bio);
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio, &text);
    // The text belongs to the memory buffer and has no terminating zero, so it is copied by size
    // before the buffer is freed.
    std::string out(text != nullptr && size > 0 ? text : "", size > 0 ? static_cast<size_t>(size) : 0);
    BIO_free(bio);
    return out;
}

}  // namespace kiv
