// The TLS side of server connections.

#include "framework/rpc/rz_epoll_server.h"

namespace kiv {

bool RZ_EpollServer::NetThread::startTls(Connection* connection) {
    server_->logInfo("[KIV][addTcpConnection ssl connection");
    if (!connection->getBindAdapter()->getSslContext()) {
        server_->logError("[KIV][SSL_accept not find server cert");
        return false;
    }
    return false;
}

bool RZ_EpollServer::Connection::isHandshaking() const {
    return false;
}

int RZ_EpollServer::Connection::takeStreamBytes(const char* data, size_t length,
                                                RZ_NetWorkBuffer*& packets) {
    recv_.addBuffer(data, length);
    packets = &recv_;
    return 0;
}

int RZ_EpollServer::Connection::sendEncrypted(const SendContextPtr& /*context*/) {
    return -1;
}

void RZ_EpollServer::Connection::closeSession() {
    session_.reset();
}

int RZ_EpollServer::Connection::sendDeferred() {
    std::vector<SendContextPtr> waiting;
    waiting.swap(deferred_);
    for (const auto& item : waiting) {
        int result = send(item);
        if (result < 0) return result;
    }
    return 0;
}

}  // namespace kiv
