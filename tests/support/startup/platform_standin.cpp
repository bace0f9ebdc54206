/*
 * Runs two local servers that stand in for a platform: one serves base data, the other answers the
 * router query that follows a login. The router answer points the client at the base data server,
 * so that one is bound first and its port kept. Calls other than the router query fall through to
 * RpcTestServant's own table. Tests can replace the router or force a code while the servers run;
 * a mutex guards these settings and the query counter.
 */
#include "support/startup/platform_standin.h"

#include "framework/codec/zel_stream.h"

namespace standin {

using Script = kiv::test::RpcTestServant::Options::ScriptResult;

PlatformStandIn::PlatformStandIn(std::string user, std::string token, algo::DataBase record)
    : user_(std::move(user)),
      token_(std::move(token)),
      baseData_(std::make_unique<basedata_fixture::BaseDataServant>(std::move(record))) {}

PlatformStandIn::~PlatformStandIn() { stop(); }

void PlatformStandIn::start(uint16_t basePort) {
    baseServer_ = new kiv::RZ_EpollServer(1);
    // Stored before the login servant starts, because defaultRouter() reads it on handler threads
    // without the lock.
    basePort_ = baseData_->bind(*baseServer_, basePort);
    baseThread_ = std::thread([server = baseServer_] { server->waitForShutdown(); });

    kiv::test::RpcTestServant::Options options;
    // With two handlers answer() can run on two threads at once, hence the mutex around its shared
    // state.
    options.handlers = 2;
    options.bothForms = true;
    options.script = [this](const kiv::BasePacket& request, kiv::BasePacket& response) {
        return answer(request, response);
    };
    login_ = std::make_unique<kiv::test::RpcTestServant>(std::move(options));
    login_->start();
}

// Can be called again or without start(): login_ is then null or already stopped, and the thread
// is not joinable.
void PlatformStandIn::stop() {
    if (login_) login_->stop();
    if (baseThread_.joinable()) {
        baseData_->releaseSlowReplies();
        baseServer_->requestStop();
        baseThread_.join();
    }
}

std::string PlatformStandIn::baseEndpoint() const {
    return "tcp -h 127.0.0.1 -p " + std::to_string(basePort_) + " -t 60000";
}

std::string PlatformStandIn::loginUrl() const { return "tcp://127.0.0.1:" + std::to_string(loginPort()); }

algo::UserRouter PlatformStandIn::defaultRouter() const {
    algo::UserRouter router;
    router.user.userId = user_;
    auto& endpoints = router.backTestNode.endpoints;
    const std::string target = basedata_fixture::BaseDataServant::kBinaryServant + std::string("@") + baseEndpoint();
    // Fills nine keys, from "base_endpoint" to "intranet_data_endpoint", with one target, so
    // whichever slot a client picks leads to the same server.
    for (const char* prefix : {"", "kiv_", "intranet_"}) {
        for (const char* slot : {"base_endpoint", "kbar_endpoint", "data_endpoint"}) {
            endpoints[std::string(prefix) + slot] = target;
        }
    }
    router.backTestNode.intranetHost = "127.0.0.1";
    router.backTestNode.intranetPort = basePort_;
    router.backTestNode.intranetProtocol = "tcp://127.0.0.1:" + std::to_string(basePort_);
    return router;
}

void PlatformStandIn::setRouter(algo::UserRouter router) {
    std::lock_guard<std::mutex> guard(mutex_);
    router_ = std::move(router);
    // A separate flag, so that even an empty router set by a test replaces the default one.
    hasRouter_ = true;
}

// A code other than 0 is sent whatever the login holds; 0 brings back the check of user and token.
void PlatformStandIn::setRouterCode(int32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    routerCode_ = code;
}

int PlatformStandIn::routerQueries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queries_;
}

Script PlatformStandIn::answer(const kiv::BasePacket& request, kiv::BasePacket& response) {
    if (request.funcName != kRouterOperation) return Script::kFallThrough;
    algo::UserRouterReq query;
    int32_t code = 0;
    bool useDefault = false;
    try {
        kiv::ZelInputStream is(request.buffer.data(), request.buffer.size());
        // A failed read leaves before the counter is raised, so routerQueries() counts decoded
        // queries alone.
        is.read(query, 1, true);
    } catch (const std::exception&) {
        response.ret = -1;  // undecodable request
        return Script::kReply;
    }
    algo::UserRouter router;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++queries_;
        code = routerCode_;
        // A forced code wins over the login check. With either failure the router stays
        // default-constructed but is still written to the answer.
        if (code == 0 && (query.userId != user_ || query.token != token_)) code = kBadLogin;
        if (code == 0 && hasRouter_) router = router_;
        useDefault = code == 0 && !hasRouter_;
    }
    // Built outside the lock, since it reads nothing the mutex guards.
    if (useDefault) router = defaultRouter();
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(code, 0);
    os.write(router, 2);
    // The call itself succeeds even when the login is refused; the refusal travels as the code at
    // tag 0 of the body.
    response.ret = 0;
    response.buffer = os.takeBuffer();
    return Script::kReply;
}

}  // namespace standin
