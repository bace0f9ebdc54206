/*
 * Connects to the login router and asks it for a user's routing. login builds a proxy, pings it
 * and stores it in proxy_ only once the ping has succeeded; queryRouterByUserId calls through that
 * stored proxy, so login must come first. Failures to create or ping the proxy are turned into
 * ENO_TRADE_LOGIN_FAIL, while exceptions from the query's own call pass through unchanged.
 */
#include "data/startup/login_auth.h"

#include <typeinfo>

#include "common/eno_codes.h"
#include "framework/base/rz_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "data/refdata/service_protocol.h"

namespace Tavrin {

namespace {

constexpr const char* kLoginFail = "Login create fail";

// The token travels in the query; over a plain connection off this host anyone on the path
// reads it.
void warnIfTokenInClear(const ServiceEndpoint& slot) {
    if (slot.endpoint.isSsl() || isLoopbackHost(slot.endpoint.getHost())) return;
    KIV_CLOG("logic", warn) << "Tavrin::LoginAuth::login|login endpoint is not TLS, the token travels in clear|host="
                            << slot.endpoint.getHost() << std::endl;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool LoginAuth::login(const ServiceEndpoint& slot) {
    const std::string name = slot.servant + "@" + slot.endpoint.toString();
    warnIfTokenInClear(slot);
    kiv::ServantProxyPtr created;
    try {
        created = kiv::Communicator::getInstance()->stringToProxy(name);
    } catch (const std::exception& e) {
        throwEno(ENO_TRADE_LOGIN_FAIL, std::string(kLoginFail) + "\n" + e.what());
    }
    if (!created) throwEno(ENO_TRADE_LOGIN_FAIL, kLoginFail);
    // Has to precede the ping, which is the first call sent through the new proxy.
    setDataServiceProtocol(*created, slot.is_http);
    try {
        created->timeout(kPingTimeoutMs);
        created->kiv_ping();
    } catch (const std::exception& e) {
        throwEno(ENO_TRADE_LOGIN_FAIL, std::string(kLoginFail) + "\n" + e.what());
    } catch (...) {
        throwEno(ENO_TRADE_LOGIN_FAIL, std::string(kLoginFail) + "\nunknown err");
    }
    created->timeout(kQueryTimeoutMs);
    // Reached only after a good ping, so a failed login leaves any earlier proxy in place.
    proxy_ = created;
    return true;
}

algo::UserRouter LoginAuth::queryRouterByUserId(const std::string& user, const std::string& token,
                                                const std::map<std::string, std::string>& headers) {
    if (!proxy_) {
        throw kiv::RZ_AutoPtrNull_Exception(std::string("autoptr null handle error![") +
                                            typeid(kiv::ServantProxy).name() + "]");
    }
    algo::UserRouterReq request;
    request.userId = user;
    request.extFlag2 = true;
    request.token = token;
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(request, 1);
    const std::vector<char> body = os.takeBuffer();
    const std::shared_ptr<kiv::BasePacket> reply = proxy_->invokeSync(0, kQueryOperation, body, headers);

    int32_t code = 0;
    algo::UserRouter answer;
    kiv::ZelInputStream is(reply->buffer.data(), reply->buffer.size());
    // The reply carries the result code under 0 and the routing under 2; the request went out
    // under 1. These numbers must match what the router uses.
    is.read(code, 0, true);
    is.read(answer, 2, true);
    if (code != 0) throwEno(code, "Proxy [login] invoke fail");
    return answer;
}

}  // namespace Tavrin
