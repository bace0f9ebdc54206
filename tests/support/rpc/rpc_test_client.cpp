/*
 * Speaks the framed protocol over one blocking loopback socket. Requests are encoded to bytes and
 * pushed out whole by sendBytes; answers come back through readExactly, which readFrame uses first
 * for the length prefix and then for the rest, and readPacket decodes the result. Failures to
 * connect or send throw, while failed reads return false or a negative count. The raw calls share
 * the same stream, so bytes taken by one are gone for the others.
 */
#include "support/rpc/rpc_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "framework/base/rz_exception.h"
#include "framework/codec/zel_stream.h"
#include "support/rpc/rpc_test_servant.h"

namespace kiv::test {

RpcTestClient::RpcTestClient(uint16_t port, int timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw RZ_Exception("[RpcTestClient] socket failed", errno);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A value of 0 would
    // mean no time-out at all.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Sends small frames at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        // Saved first because closing may overwrite errno. The close is needed here since the
        // destructor does not run when a constructor throws.
        int error = errno;
        close();
        throw RZ_Exception("[RpcTestClient] connect failed", error);
    }
}

RpcTestClient::~RpcTestClient() {
    close();
}

void RpcTestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless; otherwise the destructor could close a descriptor number that
    // has since been reused.
    fd_ = -1;
}

void RpcTestClient::setReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void RpcTestClient::sendRequest(int32_t requestId, const std::string& op, const std::string& body) {
    BasePacket request;
    request.version = 1;
    request.requestId = requestId;
    request.servantName = "test.servant";
    request.funcName = op;
    request.buffer.assign(body.begin(), body.end());
    sendBytes(encodeFrame(request));
}

void RpcTestClient::sendBytes(const std::string& bytes) {
    sendBytes(std::vector<char>(bytes.begin(), bytes.end()));
}

void RpcTestClient::sendBytes(const std::vector<char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error, where SIGPIPE would end the test program.
        ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw RZ_Exception("[RpcTestClient] send failed", errno);
        done += static_cast<size_t>(sent);
    }
}

// False covers a close, a time-out and an error alike. Bytes already read are not put back, so the
// stream is no longer at a frame boundary afterwards. The time-out applies to each recv, not to
// the whole read.
bool RpcTestClient::readExactly(char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd_, buffer + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool RpcTestClient::readFrame(std::vector<char>& frame) {
    frame.assign(4, 0);
    if (!readExactly(frame.data(), 4)) return false;
    // Big-endian: bytes 0, 0, 1, 44 give 300. The cast through uint8_t stops bytes of 128 and up
    // from being sign-extended where char is signed.
    uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(frame[0])) << 24) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(frame[1])) << 16) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(frame[2])) << 8) |
                      static_cast<uint32_t>(static_cast<uint8_t>(frame[3]));
    // The length counts its own 4 bytes, so 300 means 296 more to read. Anything below 4 would
    // wrap around in that subtraction, and the upper limit keeps a bad prefix from causing a huge
    // allocation.
    if (length < 4 || length > ProxyProtocol::kMaxFrameLength) return false;
    frame.resize(length);
    return readExactly(frame.data() + 4, length - 4);
}

bool RpcTestClient::readPacket(BasePacket& packet) {
    std::vector<char> frame;
    if (!readFrame(frame)) return false;
    ZelInputStream is(frame.data() + 4, frame.size() - 4);
    packet.readFrom(is);
    return true;
}

long RpcTestClient::readSome(char* buffer, size_t n) {
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, n, 0);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

// Throws away whatever still arrives, so read the expected frames first. A time-out gives false,
// and the wait starts afresh after each piece of data.
bool RpcTestClient::waitClosed() {
    char scratch[4096];
    for (;;) {
        ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        return got == 0 || errno == ECONNRESET;
    }
}

}  // namespace kiv::test
