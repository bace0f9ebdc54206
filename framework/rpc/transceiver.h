#pragma once
// The one client connection of an endpoint connection manager: TCP (types tcp and ssl, with an
// optional connect-proxy tunnel and TLS) or UDP. Runs on its network thread only; never blocks.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/net/rz_endpoint.h"
#include "framework/net/rz_network_buffer.h"
#include "framework/rpc/access_key_auth.h"
#include "framework/rpc/base_packet.h"
#include "framework/rpc/proxy_handshake.h"
#include "framework/rpc/rz_openssl.h"

namespace kiv {

class AdapterProxy;
class CommunicatorEpoll;

// Every epoll registration of a client network thread points to one of these.
struct EpollTag {
    enum Kind : uint32_t { RING = 1, CONNECTION = 2, STOP = 3, POLLER = 4 };
    uint64_t sequence = 0;
    uint32_t kind = 0;
    void* object = nullptr;
};

// An endpoint as the client holds it; compared by its key "type:host:port".
class EndpointRecord {
  public:
    EndpointRecord() = default;
    EndpointRecord(const RZ_Endpoint& endpoint, const std::string& setId);

    bool isStream() const { return endpoint_.getType() == RZ_Endpoint::TCP ||
                                   endpoint_.getType() == RZ_Endpoint::SSL; }
    const RZ_Endpoint& endpoint() const { return endpoint_; }
    const std::string& key() const { return key_; }
    const std::string& desc() const { return desc_; }
    const std::string& setId() const { return setId_; }
    bool operator<(const EndpointRecord& other) const { return key_ < other.key_; }
    bool operator==(const EndpointRecord& other) const { return key_ == other.key_; }

    std::shared_ptr<RZ_Endpoint> proxyEndpoint;
    sockaddr_storage address{};
    socklen_t addressLength = 0;

  private:
    RZ_Endpoint endpoint_;
    std::string setId_;
    std::string key_;
    std::string desc_;
};

enum SendResult { eRetError = -1, eRetOk = 0, eRetFull = 1, eRetNotSend = 2 };

class Transceiver {
  public:
    enum ConnectStatus { CONN_UNCONNECTED = 0, CONN_CONNECTING = 1, CONN_CONNECTED = 2 };
    static constexpr size_t kReadChunk = 16384;
    static constexpr int kMaxReadsPerEvent = 100;

    Transceiver(AdapterProxy* adapter, const EndpointRecord& endpoint);
    virtual ~Transceiver();
    Transceiver(const Transceiver&) = delete;
    Transceiver& operator=(const Transceiver&) = delete;

    void connect();
    // Connect deadline: past it, a connect still in progress is a connect time-out.
    void checkTimeout(int64_t nowMs);
    void setConnected();
    virtual void close();
    // Closes a connection whose received bytes cannot be parsed and fails the calls sent on it.
    void closeUnreadable(const std::string& text);
    // The peer ended the stream: completes what the protocol can still finish, then closes.
    void closeAtStreamEnd();
    virtual int doRequest();
    // The report about to be handled: whether it carried the peer's end (see doResponse).
    void noteReport(uint32_t events);
    virtual int doResponse() = 0;
    virtual ssize_t send(const void* data, size_t length, int flags) = 0;
    virtual ssize_t recv(void* buffer, size_t length, int flags) = 0;
    int getfd() const { return fd_; }

    int sendRequest(const char* data, size_t length, size_t& sent);
    // A parsed response: the authentication reply while one is awaited, else the call's.
    void finishInvoke(const std::shared_ptr<BasePacket>& response);

    // Access-key authentication: started once the connection is usable (after TLS for ssl).
    void doAuthReq();
    bool sendAuthData(const BasicAuthInfo& info);
    std::vector<char> buildAuthPackage(const BasicAuthInfo& info) const;
    int authState() const { return authState_; }

    bool isSSL() const;
    bool isConnecting() const { return fd_ != -1 && status_ == CONN_CONNECTING; }
    bool isConnected() const { return fd_ != -1 && status_ == CONN_CONNECTED; }
    bool hasConnected() const;  // connected and past proxy, TLS and authentication steps
    bool isValid() const { return fd_ != -1; }
    int status() const { return status_; }
    int64_t connectDeadline() const { return connectDeadline_; }
    const EndpointRecord& endpoint() const { return endpoint_; }
    EpollTag* tag() { return &tag_; }
    AdapterProxy* adapter() const { return adapter_; }
    // The text of the endpoint dialled (the connect proxy's when one is set).
    std::string dialledDesc() const;

  protected:
    void onConnect();
    void connectProxy();
    void finishConnect();
    // Hands plain received bytes to the parser; false when the connection closed.
    bool parseReceived(size_t chunkSize);
    // Feeds a chunk to the proxy handshake, TLS or the receive buffer; false ends the event.
    bool takeChunk(const char* data, size_t length);
    // True while the next plain bytes read belong to a large body being received in place.
    bool receivesBodyInPlace() const;
    // Why the endpoint may not be used with its auth type (empty when it may); warns once per
    // endpoint when "auth-plain" lets the key travel in clear.
    std::string authRefusal();
    // Takes the authentication reply; false when the response is not one.
    bool takeAuthReply(const BasePacket& response);
    CommunicatorEpoll* epoll() const;
    const std::string& objectName() const;

    AdapterProxy* adapter_;
    EndpointRecord endpoint_;
    int fd_ = -1;
    EpollTag tag_;
    int status_ = CONN_UNCONNECTED;
    int64_t connectDeadline_ = 0;
    int authState_ = AUTH_INIT;
    std::shared_ptr<RZ_OpenSSL> ssl_;
    RZ_NetWorkBuffer sendBuffer_;
    RZ_NetWorkBuffer recvBuffer_;
    PendingBody pendingBody_;  // a large binary body being received in place
    std::unique_ptr<ProxyBase> proxy_;
    bool plainAuthWarned_ = false;
    bool stopAtShortRead_ = false;  // for the next doResponse only
};

class TcpTransceiver : public Transceiver {
  public:
    using Transceiver::Transceiver;
    int doResponse() override;
    ssize_t send(const void* data, size_t length, int flags) override;
    ssize_t recv(void* buffer, size_t length, int flags) override;
};

class UdpTransceiver : public Transceiver {
  public:
    static constexpr size_t kReceiveArea = 65536;
    UdpTransceiver(AdapterProxy* adapter, const EndpointRecord& endpoint);
    int doResponse() override;
    ssize_t send(const void* data, size_t length, int flags) override;
    ssize_t recv(void* buffer, size_t length, int flags) override;

  private:
    std::vector<char> area_;
};

}  // namespace kiv
