// The TLS side of server connections: sessions over memory buffers, fed from the socket.

#include "framework/rpc/rz_epoll_server.h"

namespace kiv {

// Fails when the adapter has no certificate context or when the session or its first handshake
// step fails. The connection receives the session only after that step succeeded, so a failed
// start leaves it without one.
bool RZ_EpollServer::NetThread::startTls(Connection* connection) {
    server_->logInfo("[KIV][addTcpConnection ssl connection");
    BindAdapter* adapter = connection->getBindAdapter();
    const SslContextPtr& context = adapter->getSslContext();
    if (!context) {
        server_->logError("[KIV][SSL_accept not find server cert");
        return false;
    }
    std::shared_ptr<RZ_OpenSSL> session = RZ_OpenSSL::createSession(context);
    if (session) {
        session->init(true);
        if (session->handshake(connection->pendingBuffer()) == 0) {
            connection->setSession(std::move(session));
            // The handshake step may have left bytes for the peer in the pending buffer; they go
            // out now, since the peer needs them to continue.
            if (connection->pendingSendBytes() > 0) connection->flushPending();
            return true;
        }
    }
    server_->logError("[KIV][SSL_accept " + adapter->getEndpoint().toString() +
                      " error: " + RZ_OpenSSL::errorText());
    return false;
}

bool RZ_EpollServer::Connection::isHandshaking() const {
    return session_ && !session_->isHandshaked();
}

// Without a session the bytes land in recv_ unchanged; with one, `packets` points at the session's
// decrypted buffer, so the caller parses both the same way. On -1 `packets` is not set.
int RZ_EpollServer::Connection::takeStreamBytes(const char* data, size_t length,
                                                RZ_NetWorkBuffer*& packets) {
    if (!session_) {
        recv_.addBuffer(data, length);
        packets = &recv_;
        return 0;
    }
    if (session_->read(data, length, pending_) != 0) {
        server()->logError("[SSL_read failed: " + RZ_OpenSSL::errorText());
        return -1;
    }
    if (!pending_.empty()) flushPending();
    packets = &session_->plainBuffer();
    return 0;
}

// Encrypts the main buffer and then the extra pieces into pending_ in order, and flushes once
// after the last, so the peer decrypts them in sequence.
int RZ_EpollServer::Connection::sendEncrypted(const SendContextPtr& context) {
    auto encrypt = [&](const RZ_NetWorkBuffer::BufferPtr& payload) {
        if (!payload || payload->unread() == 0) return true;  // the library refuses empty writes
        if (session_->write(payload->unreadData(), payload->unread(), pending_) == 0) return true;
        server()->logError("[RZ_EpollServer::Connection] send " + peerText() +
                           " error:" + RZ_OpenSSL::errorText());
        return false;
    };
    if (!encrypt(context->buffer)) return -1;
    for (const auto& piece : context->more) {
        if (!encrypt(piece)) return -1;
    }
    return flushPending();
}

void RZ_EpollServer::Connection::closeSession() {
    if (!session_) return;
    session_->release();
    session_.reset();
}

int RZ_EpollServer::Connection::sendDeferred() {
    std::vector<SendContextPtr> waiting;
    // Swapped out first, so that an item deferred again during send() goes into a fresh list and
    // not the one being walked.
    waiting.swap(deferred_);
    for (const auto& item : waiting) {
        int result = send(item);
        if (result < 0) return result;
    }
    return 0;
}

}  // namespace kiv
