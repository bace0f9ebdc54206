/*
 * Runs a blocking request and response over one TCP socket, with an epoll wait bounding each step
 * that could hang. Both send and recv first call ensureConnected, so a connection that fail closed
 * is opened again by the next call. The connect itself is non-blocking and waitFor turns it into a
 * timed one. The client holds a single socket and a single epoller, which the steps share.
 */
#include "framework/net/rz_tcp_client.h"

#include <cerrno>
#include <chrono>

namespace kiv {

namespace {

// The steady clock keeps deadlines right when the system time is changed.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RZ_Epoller& RZ_ClientSocket::epoller() {
    if (!epoller_) {
        epoller_ = std::make_unique<RZ_Epoller>();
        epoller_->create(10);
    }
    return *epoller_;
}

void RZ_ClientSocket::init(const std::string& ip, int port, int timeoutMs) {
    epoller();
    close();
    ip_ = ip;
    port_ = port;
    timeout_ = timeoutMs;
    isIPv6_ = ip.find(':') != std::string::npos;
}

void RZ_ClientSocket::close() {
    socket_.close();
}

int RZ_ClientSocket::fail(int code) {
    close();
    return code;
}

int RZ_ClientSocket::sendRecv(const char* sendData, size_t sendLength, char* recvBuffer,
                              size_t& recvLength) {
    int result = send(sendData, sendLength);
    if (result != RESULT_OK) return result;
    return recv(recvBuffer, recvLength);
}

int RZ_TCPClient::ensureConnected() {
    if (socket_.isValid()) return RESULT_OK;
    try {
        return connectWithin();
    } catch (const RZ_Socket_Exception&) {
        // Errors thrown while creating, setting up or addressing the socket become a result code
        // here, and the half-made socket is closed.
        return fail(RESULT_SOCKET_ERROR);
    }
}

int RZ_TCPClient::connectWithin() {
    socket_.createSocket(SOCK_STREAM, isIPv6_ ? AF_INET6 : AF_INET);
    // Closing a descriptor removes it from the epoll set, so each new connection must be added
    // again before waitFor can modify it.
    epoller().add(socket_.getfd(), 0, EPOLLIN | EPOLLOUT);
    socket_.setblock(false);
    socket_.setNoCloseWait();
    // A non-blocking connect normally reports EINPROGRESS: still under way, not refused.
    if (socket_.connect(ip_, static_cast<uint16_t>(port_)) < 0 && !RZ_Socket::isWouldBlock()) {
        return fail(RESULT_CONNECT_FAILED);
    }
    // Any event ends the connect; a refused one shows in the following send or recv.
    const epoll_event* event = nullptr;
    int result = waitFor(EPOLLIN | EPOLLOUT, timeout_, event);
    if (result != RESULT_OK) return result;
    socket_.setblock(true);
    return RESULT_OK;
}

int RZ_TCPClient::waitFor(uint32_t events, int timeoutMs, const epoll_event*& event) {
    epoller().mod(socket_.getfd(), 0, events);
    int count = epoller().wait(timeoutMs);
    if (count < 0) return fail(RESULT_WAIT_FAILED);
    if (count == 0) return fail(RESULT_TIMEOUT);
    event = &epoller().get(0);
    return RESULT_OK;
}

int RZ_TCPClient::send(const char* data, size_t length) {
    int result = ensureConnected();
    if (result != RESULT_OK) return result;
    // One send may take only part of the bytes; the rest waits for room until the deadline.
    const int64_t deadline = steadyMs() + timeout_;
    size_t sent = 0;
    while (sent < length) {
        // MSG_DONTWAIT is needed because connectWithin put the socket back into blocking mode;
        // without it a full send buffer would block past the deadline.
        ssize_t count = socket_.send(data + sent, length - sent, MSG_DONTWAIT);
        if (count >= 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (!RZ_Socket::isWouldBlock()) return fail(RESULT_SEND_FAILED);
        int64_t remaining = deadline - steadyMs();
        if (remaining <= 0) return fail(RESULT_TIMEOUT);
        // Room, an error or a hang-up: the next send tells which.
        const epoll_event* event = nullptr;
        // The wait gets what is left of the whole time-out, not a fresh one: with 3000 ms set and
        // 1200 ms gone it lasts at most 1800 ms.
        result = waitFor(EPOLLOUT, static_cast<int>(remaining), event);
        if (result != RESULT_OK) return result;
    }
    return RESULT_OK;
}

int RZ_TCPClient::recv(char* buffer, size_t& length) {
    int result = ensureConnected();
    if (result != RESULT_OK) return result;
    const epoll_event* event = nullptr;
    result = waitFor(EPOLLIN, timeout_, event);
    if (result != RESULT_OK) return result;
    if (RZ_Epoller::errorOrHangUp(*event)) return fail(RESULT_PEER_CLOSED);
    if (!RZ_Epoller::readable(*event)) return RESULT_WAIT_FAILED;
    ssize_t count = socket_.recv(buffer, length, 0);
    if (count < 0) return fail(RESULT_RECV_FAILED);
    if (count == 0) return fail(RESULT_PEER_CLOSED);
    length = static_cast<size_t>(count);
    return RESULT_OK;
}

}  // namespace kiv
