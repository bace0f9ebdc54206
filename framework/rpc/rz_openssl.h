#pragma once
// A TLS session over memory buffers: the TLS library never sees a socket. The connection
// feeds received bytes in and sends whatever the session produces, so network threads never
// block inside the library.
//
// Use: createSession(context), init(server role), for a client setPeerName(host); then
// handshake(out) without bytes for a client's first flight, read(bytes, out) for every received
// piece (handshake while not done, then decryption into plainBuffer()), write(bytes, out) once
// isHandshaked(); send `out` after each step.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/net/rz_network_buffer.h"

namespace kiv {

class RZ_OpenSSL {
  public:
    // One TLS context, shared by every session made from it.
    struct CTX {
        explicit CTX(SSL_CTX* context) : ctx(context) {}
        ~CTX();
        CTX(const CTX&) = delete;
        CTX& operator=(const CTX&) = delete;
        SSL_CTX* ctx;
    };
    using CTXPtr = std::shared_ptr<CTX>;

    // Output is drained in pieces of this size, plaintext read in pieces of kReadPiece.
    static constexpr size_t kWritePiece = 8192;
    static constexpr size_t kReadPiece = 32768;

    // A context for accepting (or, with a CA file, verifying peers): TLS 1.2 at least; with a
    // CA file the peer is verified against it, and with verifyClient a peer without a
    // certificate fails. Empty on failure, after printing and logging the library's errors.
    static CTXPtr createContext(const std::string& caFile, const std::string& certFile,
                                const std::string& keyFile, bool verifyClient,
                                const std::string& ciphers);
    // A context for connecting: always verifies the server (against the CA file, or the
    // system's default store without one); each session then checks the name (setPeerName).
    static CTXPtr createClientContext(const std::string& caFile, const std::string& certFile,
                                      const std::string& keyFile, const std::string& ciphers);

    // A session of the context over two fresh memory buffers; empty when the library cannot
    // make one.
    static std::shared_ptr<RZ_OpenSSL> createSession(const CTXPtr& context);

    explicit RZ_OpenSSL(SSL* session);
    ~RZ_OpenSSL();
    RZ_OpenSSL(const RZ_OpenSSL&) = delete;
    RZ_OpenSSL& operator=(const RZ_OpenSSL&) = delete;

    void init(bool serverRole);
    // The host a client dials: its certificate must name it (an IP SAN for an address
    // literal); a name is also sent as SNI.
    bool setPeerName(const std::string& host);

    // One handshake step with the received bytes (none for a client's first flight). 0, or
    // the library's error kind (SSL_get_error) on failure.
    int handshake(RZ_NetWorkBuffer& out, const char* data = nullptr, size_t length = 0);
    // Received bytes: handshake while it is not done, then decrypt into plainBuffer(). 0 on
    // success (a peer's orderly close included), non-zero on failure.
    int read(const char* data, size_t length, RZ_NetWorkBuffer& out);
    // Encrypts application bytes into `out`. Non-zero, producing nothing, before the handshake
    // is done or on failure.
    int write(const char* data, size_t length, RZ_NetWorkBuffer& out);
    // Frees the library's session; the object is unusable afterwards.
    void release();

    // The library's queued error lines as one text (the queue is emptied).
    static std::string errorText();

    bool isHandshaked() const { return handshaked_; }
    bool isServer() const { return server_; }
    int getLastError() const { return lastError_; }
    RZ_NetWorkBuffer& plainBuffer() { return plain_; }

  private:
    void drainOutput(RZ_NetWorkBuffer& out);

    SSL* ssl_;
    bool handshaked_ = false;
    bool server_ = false;
    int lastError_ = 0;
    RZ_NetWorkBuffer plain_;
};

}  // namespace kiv
