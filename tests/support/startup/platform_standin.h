#pragma once
// The platform services a data client logs in to, on 127.0.0.1, for tests, the demo and
// tools/standin: the login router (servant "algo.LoginRouterServer.LoginRouterObj", or
// "quant_login_server" over HTTP; kiv_ping and queryRouterByUserId) and the reference-data service
// of the shared fixture. Both take the binary frame and the HTTP-carried envelope on one port.
//
// The router checks user and token (119 when either is wrong) and answers a UserRouter whose
// back-test node maps the plain, "kiv_" and "intranet_" keys of the three data slots to the
// reference-data stand-in. Tests may replace the answer or the code.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/rpc/rz_epoll_server.h"
#include "protocol/basedata.h"
#include "protocol/trade_account.h"
#include "support/data/basedata_servant.h"
#include "support/rpc/rpc_test_servant.h"

namespace standin {

class PlatformStandIn {
  public:
    static constexpr const char* kLoginServant = "algo.LoginRouterServer.LoginRouterObj";
    static constexpr const char* kRouterOperation = "queryRouterByUserId";
    static constexpr int32_t kBadLogin = 119;

    PlatformStandIn(std::string user, std::string token, algo::DataBase record);
    ~PlatformStandIn();
    PlatformStandIn(const PlatformStandIn&) = delete;
    PlatformStandIn& operator=(const PlatformStandIn&) = delete;

    // Both services listening; returns once they accept. The login router's port is chosen by
    // the system, the reference data's too when basePort is 0.
    void start(uint16_t basePort = 0);
    void stop();

    uint16_t loginPort() const { return login_ ? login_->port() : 0; }
    uint16_t basePort() const { return basePort_; }
    // "tcp -h 127.0.0.1 -p <port> -t 60000"
    std::string baseEndpoint() const;
    // "tcp://127.0.0.1:<port>"
    std::string loginUrl() const;

    // The answer the router gives a good login (the default one until replaced).
    algo::UserRouter defaultRouter() const;
    void setRouter(algo::UserRouter router);
    // A non-zero code answers every query with that code.
    void setRouterCode(int32_t code);
    int routerQueries() const;
    basedata_fixture::BaseDataServant& baseData() { return *baseData_; }

  private:
    kiv::test::RpcTestServant::Options::ScriptResult answer(const kiv::BasePacket& request,
                                                            kiv::BasePacket& response);

    std::string user_;
    std::string token_;
    std::unique_ptr<basedata_fixture::BaseDataServant> baseData_;
    kiv::RZ_AutoPtr<kiv::RZ_EpollServer> baseServer_;
    std::thread baseThread_;
    uint16_t basePort_ = 0;
    std::unique_ptr<kiv::test::RpcTestServant> login_;
    mutable std::mutex mutex_;
    bool hasRouter_ = false;
    algo::UserRouter router_;
    int32_t routerCode_ = 0;
    int queries_ = 0;
};

}  // namespace standin
