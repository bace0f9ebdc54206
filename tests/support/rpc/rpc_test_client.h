#pragma once
// A blocking client for loopback tests: connects to 127.0.0.1, writes frames and raw bytes and
// reads whole frames, each read bounded by a time-out so a missing answer fails the test
// instead of hanging it.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/rpc/base_packet.h"

namespace kiv::test {

class RpcTestClient {
  public:
    // Connects at once; throws RZ_Exception when the connect fails.
    explicit RpcTestClient(uint16_t port, int timeoutMs = 10000);
    ~RpcTestClient();
    RpcTestClient(const RpcTestClient&) = delete;
    RpcTestClient& operator=(const RpcTestClient&) = delete;

    // A request: version 1, the given id, servant "test.servant", the operation and body.
    void sendRequest(int32_t requestId, const std::string& op, const std::string& body = "");
    void sendBytes(const std::vector<char>& bytes);
    void sendBytes(const std::string& bytes);
    // The packet of the next frame; false when the peer closed or the time-out passed.
    bool readPacket(BasePacket& packet);
    // The next frame's raw bytes (length included); false as above.
    bool readFrame(std::vector<char>& frame);
    // Up to n raw bytes; the count read (0 when closed, -1 on time-out or error).
    long readSome(char* buffer, size_t n);
    // True when the peer closed the connection (end of stream or reset) within the time-out.
    bool waitClosed();
    // Stops reading: the socket's receive buffer fills and the server's sends back up.
    void setReceiveBuffer(int bytes);
    int fd() const { return fd_; }
    void close();

  private:
    bool readExactly(char* buffer, size_t n);

    int fd_ = -1;
};

}  // namespace kiv::test
