#pragma once
// A server address with its transport and routing settings, and its one-line text form
// ("tcp -h 127.0.0.1 -p 10260 -t 3000").

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/base/rz_exception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_EndpointParse_Exception, RZ_Exception);

enum AUTH_TYPE {
    AUTH_TYPENONE = 0,   // no authentication
    AUTH_TYPELOCAL = 1,  // access-key authentication on connect
};

class RZ_Endpoint {
  public:
    enum TRANSPORT { UDP = 0, TCP = 1, SSL = 2 };
    // A DNS name is at most 253 bytes (255 with a root dot and the length bytes); nothing
    // longer can name a host.
    static constexpr size_t kMaxHostLength = 255;

    // A host the text form carries as it is: not empty, at most kMaxHostLength bytes, no blank
    // or control character, and not starting with '-' (which would read as the next option).
    static bool isValidHost(std::string_view host);
    static bool isKnownTransport(int type) { return type == UDP || type == TCP || type == SSL; }

    RZ_Endpoint() = default;
    // Parses `text`; the host starts empty, so a text without -h is refused.
    explicit RZ_Endpoint(const std::string& text);
    RZ_Endpoint(const std::string& host, int port, int timeout, int type = TCP, int grid = 0,
                int qos = 0, int weight = -1, unsigned int weightType = 0,
                int authType = AUTH_TYPENONE);

    void init(const std::string& host, int port, int timeout, int type = TCP, int grid = 0,
              int qos = 0, int weight = -1, unsigned int weightType = 0,
              int authType = AUTH_TYPENONE);
    // Replaces the fields from the text form; throws RZ_EndpointParse_Exception. Absent -h, -p
    // and -t keep their values; the routing options fall back to their defaults. The host must
    // be valid (isValidHost).
    void parse(const std::string& text);
    std::string toString() const;
    // Whether parse takes toString's text back: what an endpoint built from fields (a locator
    // record, say) must pass before anything connects to it.
    bool readsBack() const;

    // Everything at once: an unweighted endpoint gets weight -1, a weighted one at most 100
    // (100 for -1); the IPv6 flag follows the host.
    void setFields(const std::string& host, int port, int timeout, int type, int grid, int qos,
                   int weight, unsigned int weightType, int authType);

    const std::string& getHost() const { return host_; }
    void setHost(const std::string& host);
    int getPort() const { return port_; }
    void setPort(int port) { port_ = port; }
    int getTimeout() const { return timeout_; }
    void setTimeout(int timeout) { timeout_ = timeout; }
    int getType() const { return type_; }
    void setType(int type) { type_ = type; }
    bool isTcp() const { return type_ == TCP; }
    bool isUdp() const { return type_ == UDP; }
    bool isSsl() const { return type_ != TCP && type_ != UDP; }
    int getGrid() const { return grid_; }
    void setGrid(int grid) { grid_ = grid; }
    int getQos() const { return qos_; }
    void setQos(int qos) { qos_ = qos; }
    int getWeight() const { return weight_; }
    void setWeight(int weight) { weight_ = weight; }
    unsigned int getWeightType() const { return weightType_; }
    void setWeightType(unsigned int weightType) { weightType_ = weightType; }
    int getAuthType() const { return authType_; }
    void setAuthType(int authType) { authType_ = authType; }
    bool isIPv6() const { return isIPv6_; }
    void setIPv6(bool isIPv6) { isIPv6_ = isIPv6; }

  private:
    // A weighted endpoint always has a weight of at most 100 (100 when unset).
    void clampWeight();
    void applyOption(char option, std::string_view argument, const std::string& text);

    std::string host_ = "0.0.0.0";
    int port_ = 0;
    int timeout_ = 3000;
    int type_ = TCP;
    int grid_ = 0;
    int qos_ = 0;
    int weight_ = -1;
    unsigned int weightType_ = 0;
    int authType_ = AUTH_TYPENONE;
    bool isIPv6_ = false;
};

}  // namespace kiv
