/*
 * Carries the replication calls of a store over the RPC client. A RocksSyncLink, made by the
 * connector at the end, sets the time-out on the servant proxy and then calls a stub of
 * RocksSyncProxy. The stub encodes the request record, sends it under the operation's name and
 * decodes the reply into the caller's record. The reply limit is installed when the proxy is
 * wrapped, before any call goes out.
 */
#include "store/rocks_sync_proxy.h"

#include <string_view>
#include <utility>
#include <vector>

#include "framework/rpc/communicator.h"

namespace tsb {

namespace {

// The record is written under tag 1, as the first argument of the call.
template <typename Record>
std::vector<char> requestBytes(const Record& record) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(record, 1);
    return os.takeBuffer();
}

// Shared by both synchronous stubs, which differ only in operation name and record types. The
// reply's context is swapped out before the body is decoded, so a caller gets it even when
// decoding throws.
template <typename Req, typename Rsp>
int32_t invokeSync(kiv::ServantProxy& proxy, const char* operation, const Req& req, Rsp& rsp,
                   const RocksSyncProxy::Context& context,
                   RocksSyncProxy::Context* responseContext) {
    std::vector<char> body = requestBytes(req);
    std::shared_ptr<kiv::BasePacket> reply = proxy.invokeSyncMove(0, operation, body, context);
    if (responseContext != nullptr) responseContext->swap(reply->context);
    return decodeReplyBody(std::string_view(reply->buffer.data(), reply->buffer.size()), rsp);
}

}  // namespace

kiv::ProxyProtocol RocksSyncProxy::replicationProtocol() {
    kiv::ProxyProtocol protocol;
    protocol.requestFunc = &kiv::ProxyProtocol::binaryRequest;
    protocol.responseFunc = kiv::ProxyProtocol::binaryResponseWithin(kReplicationMaxPacket);
    return protocol;
}

RocksSyncProxy::RocksSyncProxy(const std::string& objectText)
    : RocksSyncProxy(kiv::Communicator::getInstance()->stringToProxy(objectText, "")) {}

RocksSyncProxy::RocksSyncProxy(kiv::ServantProxy* proxy) : proxy_(proxy) {
    if (!proxy_) throw kiv::KivException("[RocksSyncProxy] no proxy");
    // Count 0: the proxy keeps the connections it would have made anyway. A proxy that already
    // has its protocol keeps it (the communicator shares one proxy per text).
    proxy_->setProxyProtocol(replicationProtocol(), 0);
}

int32_t RocksSyncProxy::getBinLog(const BinLogReq& req, BinLogRsp& rsp, const Context& context,
                                  Context* responseContext) {
    return invokeSync(*proxy_, "getBinLog", req, rsp, context, responseContext);
}

int32_t RocksSyncProxy::appendBinLog(const AppendBinLogReq& req, AppendBinLogRsp& rsp,
                                     const Context& context, Context* responseContext) {
    return invokeSync(*proxy_, "appendBinLog", req, rsp, context, responseContext);
}

void RocksSyncProxy::async_appendBinLog(const RocksSyncPrxCallbackPtr& callback,
                                        const AppendBinLogReq& req, const Context& context) {
    std::vector<char> body = requestBytes(req);
    proxy_->invokeAsyncMove(0, "appendBinLog", body, kiv::ServantProxyCallbackPtr(callback.get()),
                            context);
}

int32_t RocksSyncLink::getBinLog(const BinLogReq& req, BinLogRsp& rsp, uint32_t timeoutMs) {
    // The time-out is a setting for the proxy's next call and not an argument of the stub, so it
    // has to be set first.
    proxy_->servantProxy()->setNextCallTimeout(static_cast<int32_t>(timeoutMs));
    return proxy_->getBinLog(req, rsp);
}

int32_t RocksSyncLink::appendBinLog(const AppendBinLogReq& req, AppendBinLogRsp& rsp,
                                    uint32_t timeoutMs) {
    proxy_->servantProxy()->setNextCallTimeout(static_cast<int32_t>(timeoutMs));
    return proxy_->appendBinLog(req, rsp);
}

void RocksSyncLink::asyncAppendBinLog(const AppendBinLogReq& req, uint32_t timeoutMs,
                                      const RocksSyncPrxCallbackPtr& callback) {
    proxy_->servantProxy()->setNextCallTimeout(static_cast<int32_t>(timeoutMs));
    proxy_->async_appendBinLog(callback, req);
}

RocksPeerConnector rpcPeerConnector() {
    // The peer is ignored because the endpoint text says all that is needed. Each call makes a new
    // link, and an exception from its constructor is left to linkTo.
    return [](const RocksPeer&, const std::string& endpoint) -> std::shared_ptr<RocksPeerLink> {
        return std::make_shared<RocksSyncLink>(endpoint);
    };
}

}  // namespace tsb
