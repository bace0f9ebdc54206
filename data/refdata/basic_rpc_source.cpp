#include "data/refdata/basic_rpc_source.h"

#include <exception>
#include <limits>

#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "data/refdata/service_protocol.h"

namespace Tavrin {

RpcBaseDataSource::RpcBaseDataSource(kiv::ServantProxyPtr proxy, std::map<std::string, std::string> headers)
    : proxy_(std::move(proxy)), headers_(std::move(headers)) {}

int32_t RpcBaseDataSource::getDataBaseBin(const algo::DataBaseReq& request, algo::DataBaseRspBin& reply,
                                          int64_t timeoutMs) {
    // The proxy keeps a per-thread one-shot time-out; anything out of int range is clamped.
    const int64_t bounded = std::min<int64_t>(std::max<int64_t>(timeoutMs, 1), std::numeric_limits<int32_t>::max());
    auto response = proxy_->timeout(static_cast<int32_t>(bounded))
                        ->invokeSync(0, kMethod, encodeDataBaseRequest(request), headers_);
    return decodeDataBaseReply(response->buffer, reply);
}

std::shared_ptr<RpcBaseDataSource> makeRpcBaseDataSource(const ServiceEndpoint& slot,
                                                         const std::map<std::string, std::string>& headers) {
    const std::string name = slot.servant + "@" + slot.endpoint.toString();
    kiv::ServantProxyPtr proxy;
    try {
        proxy = kiv::Communicator::getInstance()->stringToProxy(name, "");
    } catch (const std::exception& e) {
        // A name the client cannot route is the same failure as no proxy.
        KIV_CLOG("logic", error) << "Tavrin::BasicZelProxyAdapter|basic info proxy failed|" << e.what() << std::endl;
    }
    if (!proxy) return nullptr;
    setDataServiceProtocol(*proxy, slot.is_http);
    // No one-shot time-out for the constructing thread here: it would go with whatever call that
    // thread makes next, on any proxy. Every getDataBaseBin sets its own.
    const auto timeout = static_cast<int32_t>(BasicZelProxyAdapter::kCallTimeoutMs);
    proxy->setAsyncTimeout(timeout);
    proxy->setSyncTimeout(timeout);
    return std::make_shared<RpcBaseDataSource>(proxy, headers);
}

std::vector<char> encodeDataBaseRequest(const algo::DataBaseReq& request) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(request, 1);
    return os.takeBuffer();
}

void decodeDataBaseRequest(const std::vector<char>& body, algo::DataBaseReq& request) {
    kiv::ZelInputStream is(body.data(), body.size());
    is.read(request, 1, true);
}

std::vector<char> encodeDataBaseReply(int32_t rc, const algo::DataBaseRspBin& reply) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(rc, 0);
    os.write(reply, 2);
    return os.takeBuffer();
}

int32_t decodeDataBaseReply(const std::vector<char>& body, algo::DataBaseRspBin& reply) {
    kiv::ZelInputStream is(body.data(), body.size());
    int32_t rc = 0;
    is.read(rc, 0, true);
    is.read(reply, 2, true);
    return rc;
}

}  // namespace Tavrin
