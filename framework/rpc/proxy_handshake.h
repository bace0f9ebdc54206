#pragma once
// Connect-proxy handshakes (SOCKS4, SOCKS5, HTTP CONNECT). The objects only build request bytes
// and judge reply bytes; the connection reads and writes.
//
// A servant proxy keeps one configured object; every connection handshakes with its own
// clone(), so connections on different network threads never share a state. Replies are
// gathered across reads until complete; bytes behind the reply that opened the tunnel belong
// to the next layer (takeSurplus).
//
// Connection loop: sendProxyPacket after the TCP connect; hand every read to recvProxyPacket;
// false closes the connection; after a call where replyComplete() is true and the state is not
// PROXY_CONNECTED, call sendProxyPacket for the next step.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/net/rz_endpoint.h"

namespace kiv {

class ProxyBase {
  public:
    enum ProxyState {
        PROXY_INIT = 0,
        PROXY_ACK1 = 1,  // SOCKS5 user name and password step next
        PROXY_ACK2 = 2,  // SOCKS5 connect step next
        PROXY_CONNECTED = 3,
        PROXY_FAILED = 4,
    };

    ProxyBase(const RZ_Endpoint& proxy, const std::string& user, const std::string& password)
        : proxy_(proxy), user_(user), password_(password) {}
    virtual ~ProxyBase() = default;

    // Appends the request of the current state for the target; false when there is none or
    // it cannot be built (then PROXY_FAILED, with a log line).
    virtual bool sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) = 0;
    // Takes one read's bytes. False: the handshake failed (PROXY_FAILED, with a log line).
    virtual bool recvProxyPacket(const char* data, size_t length) = 0;
    // A fresh handshake with the same proxy and credentials, in PROXY_INIT.
    virtual std::unique_ptr<ProxyBase> clone() const = 0;

    int getProxyState() const { return state_; }
    // Back to PROXY_INIT, dropping gathered bytes (the connection closed).
    void reset();
    // Whether the last recvProxyPacket completed a reply (false: waiting for more bytes).
    bool replyComplete() const { return replyComplete_; }
    // Bytes received behind the reply that opened the tunnel; empty afterwards.
    std::string takeSurplus();

    // The log line of the failure, for the connection's own report; empty before one.
    const std::string& getFailure() const { return failure_; }

    const RZ_Endpoint& getProxyEndpoint() const { return proxy_; }
    const std::string& getUser() const { return user_; }

  protected:
    // Starts judging one read: its bytes join those gathered before.
    void collect(const char* data, size_t length);
    bool have(size_t count) const { return pending_.size() >= count; }
    uint8_t byteAt(size_t index) const { return static_cast<uint8_t>(pending_[index]); }
    // The reply is judged and accepted: the state moves and its bytes go.
    bool accept(int nextState, size_t replyBytes);
    // Drops the first `count` gathered bytes (the judged reply); the rest stays gathered.
    void consumeReply(size_t count);
    // PROXY_FAILED with the log line "[" + where + ", proxy disconnected" + what; false.
    bool fail(const char* where, const std::string& what);
    void setState(int state) { state_ = state; }

    RZ_Endpoint proxy_;
    std::string user_;
    std::string password_;
    std::string pending_;
    std::string failure_;
    int state_ = PROXY_INIT;
    bool replyComplete_ = false;
};

class ProxySock4 : public ProxyBase {
  public:
    static constexpr size_t kReplyBytes = 8;

    explicit ProxySock4(const RZ_Endpoint& proxy) : ProxyBase(proxy, "", "") {}
    bool sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) override;
    bool recvProxyPacket(const char* data, size_t length) override;
    std::unique_ptr<ProxyBase> clone() const override;
};

class ProxySock5 : public ProxyBase {
  public:
    // RFC 1929 carries each credential behind a one-byte length.
    static constexpr size_t kMaxCredentialBytes = 255;

    ProxySock5(const RZ_Endpoint& proxy, const std::string& user, const std::string& password)
        : ProxyBase(proxy, user, password) {}
    bool sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) override;
    bool recvProxyPacket(const char* data, size_t length) override;
    std::unique_ptr<ProxyBase> clone() const override;
};

class ProxyHttp : public ProxyBase {
  public:
    static constexpr size_t kMaxReplyHeaderBytes = 64 * 1024;

    ProxyHttp(const RZ_Endpoint& proxy, const std::string& user, const std::string& password)
        : ProxyBase(proxy, user, password) {}
    bool sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) override;
    bool recvProxyPacket(const char* data, size_t length) override;
    std::unique_ptr<ProxyBase> clone() const override;
};

// By type number: 0 SOCKS4, 1 SOCKS5, 2 HTTP; empty for other numbers.
std::unique_ptr<ProxyBase> makeConnectProxy(int type, const RZ_Endpoint& proxy,
                                            const std::string& user, const std::string& password);

}  // namespace kiv
