#pragma once
// The login at the platform's login router and the router query that tells start-up where this
// user's data services live.

#include <map>
#include <string>

#include "common/global_option.h"
#include "framework/rpc/servant_proxy.h"
#include "protocol/trade_account.h"

namespace Tavrin {

class LoginAuth {
  public:
    static constexpr int32_t kPingTimeoutMs = 6000;
    static constexpr int32_t kQueryTimeoutMs = 3000;
    static constexpr const char* kQueryOperation = "queryRouterByUserId";

    // Creates the router proxy for `slot` and pings it; raises code 8008 on failure. The query
    // time-out is set for the calling thread's next call, so the query must follow on it.
    bool login(const ServiceEndpoint& slot);
    // Raises "[<name of the router's code>]Proxy [login] invoke fail" on a non-zero answer.
    algo::UserRouter queryRouterByUserId(const std::string& user, const std::string& token,
                                         const std::map<std::string, std::string>& headers);

    const kiv::ServantProxyPtr& proxy() const { return proxy_; }

  private:
    kiv::ServantProxyPtr proxy_;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

}  // namespace Tavrin
