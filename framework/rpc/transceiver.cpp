#include "framework/rpc/transceiver.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/log/rz_log.h"
#include "framework/net/network_util.h"
#include "framework/net/rz_socket.h"
#include "framework/rpc/adapter_proxy.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"
#include "framework/util/rz_platform.h"

namespace kiv {

namespace {
constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLET;

std::string errorText(int err) {
    char buffer[256];
    return std::string(strerror_r(err, buffer, sizeof buffer));
}

socklen_t resolve(const RZ_Endpoint& endpoint, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (endpoint.getHost().find(':') != std::string::npos) {
        RZ_Socket::makeSockAddr(endpoint.getHost(), static_cast<uint16_t>(endpoint.getPort()),
                                reinterpret_cast<sockaddr_in6&>(out));
        return sizeof(sockaddr_in6);
    }
    RZ_Socket::makeSockAddr(endpoint.getHost(), static_cast<uint16_t>(endpoint.getPort()),
                            reinterpret_cast<sockaddr_in&>(out));
    return sizeof(sockaddr_in);
}
}  // namespace

EndpointRecord::EndpointRecord(const RZ_Endpoint& endpoint, const std::string& setId)
    : endpoint_(endpoint), setId_(setId) {
    key_ = std::to_string(endpoint.getType()) + ":" + endpoint.getHost() + ":" +
           std::to_string(endpoint.getPort());
    desc_ = endpoint.toString();
}

Transceiver::Transceiver(AdapterProxy* adapter, const EndpointRecord& endpoint)
    : adapter_(adapter), endpoint_(endpoint) {
    tag_.kind = EpollTag::CONNECTION;
    tag_.object = this;
    if (!endpoint_.isStream()) authState_ = AUTH_SUCC;
}

Transceiver::~Transceiver() {
    if (epoll() != nullptr) epoll()->cancelReconnect(this);
    if (fd_ != -1) {
        epoll()->delFd(fd_, &tag_, 0);
        ::close(fd_);
        fd_ = -1;
    }
}

CommunicatorEpoll* Transceiver::epoll() const { return adapter_->objectProxy()->epoll(); }
const std::string& Transceiver::objectName() const { return adapter_->objectProxy()->name(); }

bool Transceiver::isSSL() const { return endpoint_.endpoint().getType() == RZ_Endpoint::SSL; }

std::string Transceiver::dialledDesc() const {
    return endpoint_.proxyEndpoint ? endpoint_.proxyEndpoint->toString() : endpoint_.desc();
}

bool Transceiver::hasConnected() const {
    if (!isConnected()) return false;
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) return false;
    if (authState_ != AUTH_SUCC) return false;
    return !isSSL() || (ssl_ && ssl_->isHandshaked());
}

void Transceiver::connect() {
    if (fd_ != -1 || status_ != CONN_UNCONNECTED) return;
    ObjectProxy* op = adapter_->objectProxy();
    ServantProxy* sp = op->servantProxy();
    const ProxyBase* configured = sp != nullptr ? sp->getConnectProxy() : nullptr;
    if (configured != nullptr && endpoint_.isStream()) {
        proxy_ = configured->clone();
        endpoint_.proxyEndpoint = std::make_shared<RZ_Endpoint>(configured->getProxyEndpoint());
    } else {
        proxy_.reset();
        endpoint_.proxyEndpoint.reset();
    }
    const RZ_Endpoint& dial = endpoint_.proxyEndpoint ? *endpoint_.proxyEndpoint : endpoint_.endpoint();
    endpoint_.addressLength = resolve(dial, endpoint_.address);
    int family = endpoint_.address.ss_family;

    if (endpoint_.isStream()) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw KivException("socket create error", RZ_Platform::lastError());
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        linger noWait{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noWait, sizeof noWait);
        fd_ = fd;
        epoll()->addFd(fd_, &tag_, kEvents);
        bool connected = false;
        try {
            connected = NetworkUtil::doConnect(
                fd_, reinterpret_cast<const sockaddr*>(&endpoint_.address), endpoint_.addressLength);
        } catch (...) {
            fd_ = -1;  // doConnect closed it; the epoll set forgot it with the descriptor
            status_ = CONN_UNCONNECTED;
            throw;
        }
        if (connected) {
            setConnected();
        } else {
            status_ = CONN_CONNECTING;
            connectDeadline_ = rpcNowMs() + op->connTimeout();
        }
    } else {
        int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw KivException("socket create error", RZ_Platform::lastError());
        int size = 524288;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fd_ = fd;
        status_ = CONN_CONNECTED;
        epoll()->addFd(fd_, &tag_, kEvents);
    }
    KIV_FLOG(kLogKiv) << "[Transceiver::connect obj:" << objectName() << ",connect:" << dialledDesc()
                      << ", fd:" << fd_ << ", connect status:" << status_ << "]" << std::endl;
    for (const auto& option : op->socketOptions()) {
        if (::setsockopt(fd_, option.level, option.name, option.value.data(),
                         static_cast<socklen_t>(option.value.size())) != 0) {
            KIV_FLOG(kLogError) << "[setsockopt error:" << errorText(errno)
                                << ",objname:" << objectName() << ",desc:" << dialledDesc()
                                << ",fd:" << fd_ << ",level:" << option.level
                                << ",optname:" << option.name << ",optval:"
                                << std::string(option.value.begin(), option.value.end()) << "    ]"
                                << std::endl;
        }
    }
}

void Transceiver::checkTimeout(int64_t nowMs) {
    if (fd_ == -1 || status_ != CONN_CONNECTING || nowMs <= connectDeadline_) return;
    // Past the deadline a connect still in progress is a time-out too: a peer that drops our
    // SYNs would otherwise keep the endpoint connecting forever.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    KIV_FLOG(kLogError) << "[Transceiver::checkTimeout ep:" << endpoint_.desc()
                        << " , connect timeout, error:" << errorText(err == 0 ? ETIMEDOUT : err)
                        << "]" << std::endl;
    adapter_->setConTimeout(true);
    close();
}

void Transceiver::setConnected() {
    status_ = CONN_CONNECTED;
    adapter_->setConTimeout(false);
    adapter_->addConnExc(false);
    KIV_FLOG(kLogKiv) << "[tcp setConnected, " << objectName() << ",fd:" << fd_ << "]" << std::endl;
    if (proxy_) {
        connectProxy();
    } else {
        finishConnect();
    }
}

void Transceiver::connectProxy() {
    std::vector<char> bytes;
    RZ_Endpoint target = endpoint_.endpoint();
    if (!proxy_->sendProxyPacket(bytes, target)) {
        KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed sendRequest to proxy, ret:" << -1
                            << std::endl;
        close();
        return;
    }
    KIV_FLOG(kLogKiv) << "[Transceiver::connectProxy, size:" << bytes.size()
                      << ", proxy:" << dialledDesc() << std::endl;
    sendBuffer_.addBuffer(bytes);
    int ret = doRequest();
    if (fd_ == -1) {
        KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed sendRequest to proxy, ret:" << ret
                            << std::endl;
    }
}

void Transceiver::finishConnect() {
    onConnect();
    if (fd_ == -1) return;
    ServantProxyCallbackPtr push = adapter_->objectProxy()->pushCallback();
    if (push) push->onConnect(endpoint_.desc());
    adapter_->connectReady();
}

void Transceiver::onConnect() {
    if (!isSSL()) {
        authState_ = AUTH_SUCC;  // access-key authentication is not configured here
        return;
    }
    auto context = epoll()->communicator()->getSslCtx(objectName());
    if (context) ssl_ = RZ_OpenSSL::createSession(context);
    if (!ssl_) {
        KIV_FLOG(kLogError) << "[onConnect:" << objectName() << " can't find client SSL_CTX "
                            << std::endl;
        close();
        return;
    }
    ssl_->init(false);
    // Verify the endpoint's own name, also when a connect proxy carries the connection.
    if (!ssl_->setPeerName(endpoint_.endpoint().getHost())) {
        KIV_FLOG(kLogError) << " SSL_connect failed " << std::endl;
        close();
        return;
    }
    authState_ = AUTH_SUCC;
    if (ssl_->handshake(sendBuffer_) != 0) {
        KIV_FLOG(kLogError) << " SSL_connect failed " << std::endl;
        close();
        return;
    }
    if (!sendBuffer_.empty()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::onConnect send handshake:" << ssl_->isHandshaked()
                          << ", send handshake len:" << sendBuffer_.length() << std::endl;
        int ret = doRequest();
        if (fd_ == -1) {
            KIV_FLOG(kLogError) << "[Transceiver::onConnect send handshake failed, ret:" << ret
                                << std::endl;
        }
    }
}

void Transceiver::close() {
    if (fd_ == -1) return;
    if (proxy_) proxy_->reset();
    if (ssl_) {
        ssl_->release();
        ssl_.reset();
    }
    epoll()->delFd(fd_, &tag_, 0);
    KIV_FLOG(kLogKiv) << "[Transceiver::close fd:" << fd_ << "]" << std::endl;
    ::close(fd_);
    fd_ = -1;
    status_ = CONN_UNCONNECTED;
    sendBuffer_.clearBuffers();
    recvBuffer_.clearBuffers();
    authState_ = endpoint_.isStream() ? AUTH_INIT : AUTH_SUCC;
    ServantProxyCallbackPtr push = adapter_->objectProxy()->pushCallback();
    if (push) push->onClose(endpoint_.desc());
    int32_t interval = adapter_->objectProxy()->reconnect();
    if (interval > 0 && !epoll()->communicator()->isTerminating()) {
        epoll()->scheduleReconnect(rpcNowMs() + int64_t{interval} * 1000, this);
        KIV_FLOG(kLogKiv) << "[trans close:" << objectName() << "," << dialledDesc()
                          << ", reconnect:" << interval << "]" << std::endl;
    }
}

int Transceiver::doRequest() {
    if (fd_ == -1) return -1;
    while (!sendBuffer_.empty()) {
        auto chunk = sendBuffer_.front();
        ssize_t written = send(chunk.first, chunk.second, 0);
        if (written < 0) return -2;
        sendBuffer_.consume(static_cast<size_t>(written));
    }
    if (hasConnected()) adapter_->doInvoke();
    return 0;
}

int Transceiver::sendRequest(const char* data, size_t length, size_t& sent) {
    if (sent >= length) return eRetOk;
    if (!sendBuffer_.empty()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest should not happened, not empty obj: "
                          << objectName() << std::endl;
        return eRetNotSend;
    }
    if (!isConnected()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest not connected: " << objectName() << std::endl;
        return eRetNotSend;
    }
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest proxy not ok: " << objectName() << std::endl;
        return eRetNotSend;
    }
    if (authState_ != AUTH_SUCC) {
        KIV_FLOG(kLogKiv) << (isSSL() && !ssl_ ? "[Transceiver::sendRequest ssl not created: "
                                               : "[Transceiver::sendRequest need auth: ")
                          << objectName() << std::endl;
        return eRetNotSend;
    }
    if (isSSL()) {
        if (!ssl_ || !ssl_->isHandshaked()) {
            KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest ssl need handshake, obj:" << objectName()
                              << std::endl;
            return eRetNotSend;
        }
        if (ssl_->write(data + sent, length - sent, sendBuffer_) != 0) {
            KIV_FLOG(kLogError) << "[Transceiver::sendRequest ssl write failed, obj:" << objectName()
                                << ", error:" << RZ_OpenSSL::errorText() << std::endl;
            close();
            return eRetError;
        }
    } else {
        sendBuffer_.addBuffer(data + sent, length - sent);
    }
    // The request's bytes now sit in the send buffer: they count as taken.
    sent = length;
    while (!sendBuffer_.empty()) {
        auto chunk = sendBuffer_.front();
        ssize_t written = send(chunk.first, chunk.second, 0);
        if (written < 0) {
            if (fd_ != -1) {
                KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest failed eRetFull]" << std::endl;
                return eRetFull;
            }
            KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest failed eRetError: data size:"
                              << chunk.second << "]" << std::endl;
            sendBuffer_.clearBuffers();
            return eRetError;
        }
        sendBuffer_.consume(static_cast<size_t>(written));
    }
    return eRetOk;
}

void Transceiver::finishInvoke(const std::shared_ptr<BasePacket>& response) {
    adapter_->finishInvoke(response);
}

bool Transceiver::takeChunk(const char* data, size_t length) {
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
        if (!proxy_->recvProxyPacket(data, length)) {
            KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed:" << proxy_->getFailure()
                                << "]" << std::endl;
            close();
            return false;
        }
        if (proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
            if (proxy_->replyComplete()) connectProxy();
            return false;
        }
        KIV_FLOG(kLogKiv) << "[Transceiver::connectProxy, succ]" << std::endl;
        // Bytes behind the proxy's reply belong to TLS or the parser.
        std::string surplus = proxy_->takeSurplus();
        finishConnect();
        if (fd_ == -1) return false;
        if (surplus.empty()) return false;
        return takeChunk(surplus.data(), surplus.size());
    }
    if (isSSL()) {
        if (!ssl_) return false;
        bool before = ssl_->isHandshaked();
        if (ssl_->read(data, length, sendBuffer_) != 0) {
            KIV_FLOG(kLogError) << "[Transceiver::doResponse SSL_read handshake failed: "
                                << objectName() << ", info:" << RZ_OpenSSL::errorText() << std::endl;
            close();
            return false;
        }
        if (!sendBuffer_.empty()) {
            KIV_FLOG(kLogKiv) << "[Transceiver::doResponse SSL_read prehandshake:" << before
                              << ", handshake:" << ssl_->isHandshaked()
                              << ", send handshake len:" << sendBuffer_.length() << std::endl;
            if (doRequest() < 0 && fd_ == -1) return false;
        }
        if (!before && ssl_->isHandshaked()) adapter_->doInvoke();
        RZ_NetWorkBuffer& plain = ssl_->plainBuffer();
        if (!plain.empty()) {
            recvBuffer_.addBuffer(plain.allAsBytes());
            plain.clearBuffers();
        }
        return true;
    }
    recvBuffer_.addBuffer(data, length);
    return true;
}

bool Transceiver::parseReceived(size_t chunkSize) {
    const ProxyProtocol& protocol = adapter_->objectProxy()->protocol();
    try {
        while (fd_ != -1) {
            auto response = std::make_shared<BasePacket>();
            int result = protocol.responseFunc(recvBuffer_, *response);
            if (result == RZ_NetWorkBuffer::PACKET_INVALID) {
                KIV_FLOG(kLogError) << "[tcp doResponse," << objectName() << ", size:" << chunkSize
                                    << ", fd:" << fd_ << "," << dialledDesc()
                                    << ",tcp recv decode error" << std::endl;
                close();
                return false;
            }
            if (result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) return true;
            if (result == PACKET_COMPLETE_CLOSE) {
                close();
                finishInvoke(response);
                return false;
            }
            finishInvoke(response);
        }
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "[tcp doResponse," << objectName() << ",fd:" << fd_ << ","
                            << dialledDesc() << ",tcp recv decode error:" << e.what() << std::endl;
        close();
        return false;
    }
    return false;
}

int TcpTransceiver::doResponse() {
    if (fd_ == -1) return -1;
    char buffer[kReadChunk];
    for (int reads = 1;; ++reads) {
        ssize_t got = recv(buffer, sizeof buffer, 0);
        if (got < 1) return 0;
        if (!takeChunk(buffer, static_cast<size_t>(got))) return fd_ == -1 ? -1 : 0;
        if (!parseReceived(static_cast<size_t>(got))) return -1;
        // No return on a short read: a close that came with the last bytes is reported by the
        // same edge, and only the next recv sees it.
        if (reads >= kMaxReadsPerEvent && fd_ != -1) {
            // Let other connections run; re-arming reports the rest on a later pass.
            epoll()->modFd(fd_, &tag_, kEvents);
            return 0;
        }
    }
}

ssize_t TcpTransceiver::send(const void* data, size_t length, int /*flags*/) {
    if (status_ != CONN_CONNECTED) return -1;
    ssize_t written = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (written < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            KIV_FLOG(kLogKiv) << "[tcp send," << objectName() << ",fd:" << fd_ << ","
                              << dialledDesc() << ",fail! errno:" << err << "," << errorText(err)
                              << ",close]" << std::endl;
            close();
            return written;
        }
        epoll()->modFd(fd_, &tag_, kEvents);
    }
    KIV_FLOG(kLogKiv) << "[tcp send," << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                      << ",len:" << written << "]" << std::endl;
    return written;
}

ssize_t TcpTransceiver::recv(void* buffer, size_t length, int /*flags*/) {
    if (status_ != CONN_CONNECTED) return -1;
    ssize_t got = ::recv(fd_, buffer, length, 0);
    if (got > 0) {
        KIV_FLOG(kLogKiv) << "[tcp recv," << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                          << ",ret:" << got << "]" << std::endl;
        return got;
    }
    int err = got == 0 ? 0 : errno;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return got;
    KIV_FLOG(kLogKiv) << "[tcp recv, " << objectName() << ",fd:" << fd_ << ", " << dialledDesc()
                      << ",ret " << got << ", fail! errno:" << err << "," << errorText(err)
                      << ",close]" << std::endl;
    close();
    return 0;
}

UdpTransceiver::UdpTransceiver(AdapterProxy* adapter, const EndpointRecord& endpoint)
    : Transceiver(adapter, endpoint), area_(kReceiveArea) {}

int UdpTransceiver::doResponse() {
    if (fd_ == -1) return -1;
    while (fd_ != -1) {
        ssize_t got = recv(area_.data(), area_.size(), 0);
        if (got < 1) return 0;
        KIV_FLOG(kLogKiv) << "[udp doResponse, " << objectName() << ",fd:" << fd_
                          << ",recvbuf:" << got << "]" << std::endl;
        recvBuffer_.clearBuffers();
        recvBuffer_.addBuffer(area_.data(), static_cast<size_t>(got));
        auto response = std::make_shared<BasePacket>();
        int result = RZ_NetWorkBuffer::PACKET_INVALID;
        try {
            result = adapter_->objectProxy()->protocol().responseFunc(recvBuffer_, *response);
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[udp doResponse, " << objectName() << ",fd:" << fd_ << ","
                                << dialledDesc() << ",tcp recv decode error:" << e.what()
                                << std::endl;
            continue;  // edge-triggered: stopping here would strand the datagrams behind it
        }
        if (result == RZ_NetWorkBuffer::PACKET_INVALID ||
            result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) {
            KIV_FLOG(kLogError) << "[udp doResponse," << objectName() << ",fd:" << fd_ << ","
                                << dialledDesc() << ",tcp recv decode error, ret:" << result
                                << std::endl;
            continue;
        }
        finishInvoke(response);
    }
    return 0;
}

ssize_t UdpTransceiver::send(const void* data, size_t length, int /*flags*/) {
    if (fd_ == -1) return -1;
    ssize_t written = ::sendto(fd_, data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&endpoint_.address),
                               endpoint_.addressLength);
    if (written < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        KIV_FLOG(kLogError) << "[udp send " << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                            << ", fail! errno:" << err << "," << errorText(err) << ",close]"
                            << std::endl;
        close();
        return written;
    }
    if (static_cast<size_t>(written) < length) {
        KIV_FLOG(kLogError) << "[udp send, " << objectName() << ",fd:" << fd_ << ","
                            << dialledDesc() << ", send error." << ", len:" << length
                            << ", sendLen:" << written << std::endl;
    }
    return static_cast<ssize_t>(length);
}

ssize_t UdpTransceiver::recv(void* buffer, size_t length, int /*flags*/) {
    if (fd_ == -1) return -1;
    ssize_t got = ::recvfrom(fd_, buffer, length, 0, nullptr, nullptr);
    if (got >= 0) return got;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return got;
    KIV_FLOG(kLogError) << "[udp recv " << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                        << ", fail! errno:" << err << "," << errorText(err) << ",close]"
                        << std::endl;
    close();
    return 0;
}

}  // namespace kiv
