#pragma once
// A simple blocking request/response TCP client with a connect and a receive time-out. It
// connects on first use, reconnects on the next call after any failure, and reports every
// outcome as a small negative code instead of throwing. One thread at a time per client.

#include <cstddef>
#include <memory>
#include <string>

#include "framework/net/rz_epoller.h"
#include "framework/net/rz_socket.h"

namespace kiv {

class RZ_ClientSocket {
  public:
    enum Result {
        RESULT_OK = 0,
        RESULT_SEND_FAILED = -1,     // the send call failed
        RESULT_WAIT_FAILED = -2,     // the event wait failed, or no readable event came
        RESULT_TIMEOUT = -3,         // nothing within the time-out
        RESULT_RECV_FAILED = -4,     // the receive call failed
        RESULT_PEER_CLOSED = -5,     // orderly close, error or hang-up reported by the peer side
        RESULT_CONNECT_FAILED = -6,  // connect refused at once
        RESULT_SOCKET_ERROR = -7,    // creating, configuring or addressing the socket failed
    };

    RZ_ClientSocket() = default;
    virtual ~RZ_ClientSocket() = default;
    RZ_ClientSocket(const RZ_ClientSocket&) = delete;
    RZ_ClientSocket& operator=(const RZ_ClientSocket&) = delete;

    // Sets the server for the next call; an open connection is closed.
    void init(const std::string& ip, int port, int timeoutMs);

    virtual int send(const char* data, size_t length) = 0;
    // `length` is the capacity on entry and the count received on success.
    virtual int recv(char* buffer, size_t& length) = 0;
    virtual void close();

    int sendRecv(const char* sendData, size_t sendLength, char* recvBuffer, size_t& recvLength);

  protected:
    // Created by the first `init` (or the first call, when `init` was skipped).
    RZ_Epoller& epoller();
    // Closes the connection and hands the code back.
    int fail(int code);

    std::unique_ptr<RZ_Epoller> epoller_;
    RZ_Socket socket_;
    std::string ip_;
    int port_ = 0;
    int timeout_ = 3000;
    bool isIPv6_ = false;
};

class RZ_TCPClient : public RZ_ClientSocket {
  public:
    // Sends every byte, waiting for room while the time-out lasts; SIGPIPE is never raised.
    int send(const char* data, size_t length) override;
    // Returns what one receive delivers; callers frame whole messages themselves.
    int recv(char* buffer, size_t& length) override;

    // Reuses an open connection as it is; otherwise connects within the time-out.
    int ensureConnected();

  private:
    int connectWithin();
    // Waits for `events` on the socket: RESULT_OK with the first event reported, else the
    // wait's failure or time-out code with the connection closed.
    int waitFor(uint32_t events, int timeoutMs, const epoll_event*& event);
};

}  // namespace kiv
