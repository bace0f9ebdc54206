// RPC building blocks: TLS through memory-buffer sessions against OpenSSL driving a socketpair
// itself (SSL_set_fd, non-blocking, one thread pumping both ends as a network thread would),
// 8 MiB each way per iteration; and the incremental decode of a 1 MiB chunked HTTP response.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/rpc/rz_http.h"
#include "framework/rpc/rz_openssl.h"
#include "tests/framework/rpc/tls_test_certs.h"

namespace {

using kiv::RZ_NetWorkBuffer;
using kiv::RZ_OpenSSL;

// Must stay a whole multiple of kWritePiece: 8 MiB is 32 pieces of 256 KiB. sendAll and
// pumpTransfer count in whole pieces, and sendAll checks the received total for equality, so an
// uneven size would overshoot and fail there.
constexpr size_t kTransfer = 8 * 1024 * 1024;
constexpr size_t kWritePiece = 256 * 1024;  // one application write

// Built on the first call and then shared by both TLS benchmarks, so they present the same
// certificates.
tlstest::Certificates& certificates() {
    static tlstest::Certificates certs;
    return certs;
}

// ---- memory-buffer sessions ----------------------------------------------------------------

// Moves everything queued in `from` into the peer session's read.
bool deliver(RZ_NetWorkBuffer& from, RZ_OpenSSL& to, RZ_NetWorkBuffer& reply) {
    while (!from.empty()) {
        auto [data, size] = from.front();
        if (to.read(data, size, reply) != 0) return false;
        // Consumed only after the read, because `data` points at bytes that `from` still holds. If
        // the read fails, the piece stays queued.
        from.consume(size);
    }
    return true;
}

// Sends kTransfer bytes from one session to the other and drains the receiver's plaintext.
bool sendAll(RZ_OpenSSL& sender, RZ_OpenSSL& receiver, const std::string& piece,
             RZ_NetWorkBuffer& wire, RZ_NetWorkBuffer& back) {
    size_t received = 0;
    for (size_t sent = 0; sent < kTransfer; sent += piece.size()) {
        if (sender.write(piece.data(), piece.size(), wire) != 0) return false;
        if (!deliver(wire, receiver, back)) return false;
        // Plaintext is counted and dropped after each piece, so the receiver holds about 256 KiB
        // at a time instead of the full 8 MiB.
        received += receiver.plainBuffer().length();
        receiver.plainBuffer().consume(receiver.plainBuffer().length());
    }
    back.consume(back.length());
    return received == kTransfer;
}

void BM_TlsMemorySessions(benchmark::State& state) {
    auto& certs = certificates();
    if (!certs.ok()) {
        state.SkipWithError("openssl tool not usable");
        return;
    }
    auto serverContext = RZ_OpenSSL::createContext("", certs.cert("server"), certs.key("server"), false, "");
    auto clientContext = RZ_OpenSSL::createClientContext(certs.cert("ca"), "", "", "");
    auto client = RZ_OpenSSL::createSession(clientContext);
    auto server = RZ_OpenSSL::createSession(serverContext);
    client->init(false);
    server->init(true);
    client->setPeerName("localhost");
    RZ_NetWorkBuffer toServer;
    RZ_NetWorkBuffer toClient;
    // The client has to speak first, so its opening message is queued before the loop. Each round
    // then carries one flight each way, and the loop ends once both sessions report completion.
    client->handshake(toServer);
    for (int round = 0; round < 10 && !(client->isHandshaked() && server->isHandshaked()); ++round) {
        deliver(toServer, *server, toClient);
        deliver(toClient, *client, toServer);
    }
    const std::string piece(kWritePiece, 'd');
    for (auto _ : state) {
        // The two buffers swap roles for the return direction: toServer is the wire in the first
        // call and takes the replies in the second.
        if (!sendAll(*client, *server, piece, toServer, toClient) ||
            !sendAll(*server, *client, piece, toClient, toServer)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kTransfer);
}
BENCHMARK(BM_TlsMemorySessions)->Unit(benchmark::kMillisecond);

// ---- OpenSSL over a socketpair -------------------------------------------------------------

SSL_CTX* peerContext(bool server) {
    auto& certs = certificates();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (server) {
        SSL_CTX_use_certificate_chain_file(ctx, certs.cert("server").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, certs.key("server").c_str(), SSL_FILETYPE_PEM);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx, certs.cert("ca").c_str(), nullptr);
    }
    return ctx;
}

bool wouldBlock(SSL* ssl, int result) {
    // SSL_get_error also consults the thread's OpenSSL error queue, so it has to follow the failed
    // call directly, with no other OpenSSL call in between.
    const int kind = SSL_get_error(ssl, result);
    return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
}

// One thread pumps both ends: write what the socket takes, read what has arrived.
bool pumpTransfer(SSL* sender, SSL* receiver, const std::string& piece, std::vector<char>& sink) {
    size_t sent = 0;
    // Position inside the current piece; `sent` grows only when a piece is finished. When a write
    // would block, offset is unchanged, so the retry passes the same pointer and length, as
    // OpenSSL requires by default.
    size_t offset = 0;
    size_t received = 0;
    while (received < kTransfer) {
        while (sent < kTransfer) {
            size_t written = 0;
            const int r = SSL_write_ex(sender, piece.data() + offset, piece.size() - offset, &written);
            if (r <= 0) {
                if (!wouldBlock(sender, r)) return false;
                break;
            }
            offset += written;
            if (offset == piece.size()) {
                sent += piece.size();
                offset = 0;
            }
        }
        // Reads until the socket is empty, which makes room for the sender's next turn. A
        // would-block result leaves only this inner loop; the outer one goes on until 8 MiB have
        // arrived.
        for (;;) {
            size_t got = 0;
            const int r = SSL_read_ex(receiver, sink.data(), sink.size(), &got);
            if (r <= 0) {
                if (!wouldBlock(receiver, r)) return false;
                break;
            }
            received += got;
        }
    }
    return true;
}

void BM_TlsOpenSslSocketpair(benchmark::State& state) {
    if (!certificates().ok()) {
        state.SkipWithError("openssl tool not usable");
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // Both ends must be non-blocking: with a single thread, a blocking write into a full socket
    // would wait for a reader that never gets to run.
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_CTX* serverCtx = peerContext(true);
    SSL_CTX* clientCtx = peerContext(false);
    SSL* server = SSL_new(serverCtx);
    SSL* client = SSL_new(clientCtx);
    SSL_set_fd(server, fds[0]);
    SSL_set_fd(client, fds[1]);
    SSL_set1_host(client, "localhost");
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    // Neither call waits, so the two ends take turns. A side that has already finished returns 1
    // again, which lets the loop stop in the first round where both do.
    for (int round = 0; round < 100; ++round) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) break;
    }
    const std::string piece(kWritePiece, 'd');
    std::vector<char> sink(kWritePiece);
    for (auto _ : state) {
        if (!pumpTransfer(client, server, piece, sink) || !pumpTransfer(server, client, piece, sink)) {
            state.SkipWithError("transfer failed");
            // Leaves the loop without returning, so the sessions, contexts and descriptors below
            // are still released.
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kTransfer);
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves the sockets
    // open and they are closed separately.
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_TlsOpenSslSocketpair)->Unit(benchmark::kMillisecond);

// ---- chunked HTTP --------------------------------------------------------------------------

void BM_HttpChunkedIncremental(benchmark::State& state) {
    constexpr size_t kBody = 1024 * 1024;
    constexpr size_t kChunk = 16 * 1024;
    constexpr size_t kRead = 64 * 1024;  // what one socket read brings
    std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(kChunk, 'c');
    char size[16];
    // The chunk size line is hexadecimal: 16384 gives "4000" and CRLF. The body takes 64 such
    // chunks, and the zero-size chunk ends it.
    std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
    for (size_t n = 0; n < kBody; n += kChunk) response += size + chunk + "\r\n";
    response += "0\r\n\r\n";
    for (auto _ : state) {
        kiv::RZ_HttpResponse decoder;
        RZ_NetWorkBuffer buffer;
        bool complete = false;
        // The response is 1,049,140 bytes: 47 of header, 64 chunks of 16,392 with their framing,
        // and 5 for the end. That makes 16 full reads and a last one of 564 bytes, so reads and
        // chunks do not line up and the decoder has to resume in mid-chunk.
        for (size_t at = 0; at < response.size() && !complete; at += kRead) {
            buffer.addBuffer(response.data() + at, std::min(kRead, response.size() - at));
            complete = decoder.decodeIncremental(buffer);
        }
        if (!complete || decoder.getContent().size() != kBody) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(decoder.getContent().data());
    }
    // Counts the encoded response, framing included, rather than the 1 MiB body.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_HttpChunkedIncremental);

}  // namespace
