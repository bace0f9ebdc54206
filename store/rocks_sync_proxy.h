#pragma once
// The replication servant reached over the RPC client: the client stubs of its calls
// (RocksSyncProxy) and the peer link the store uses by default, built on them.
//
// Every proxy of the replication servant frames requests with the standard length-prefixed
// encoder and reads replies with the standard parser bounded at kReplicationMaxPacket instead of
// the runtime's default: one shipped batch alone can reach about 11 MiB.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/rpc/servant_proxy.h"
#include "store/rocks_peer_link.h"

namespace tsb {

class RocksSyncProxy {
  public:
    using Context = std::map<std::string, std::string>;

    // The standard wire protocol with the replication reply bound.
    static kiv::ProxyProtocol replicationProtocol();

    // The communicator's proxy for "name@endpoint", given the replication protocol before any
    // call. Throws the RPC client's exceptions when the text cannot make a proxy.
    explicit RocksSyncProxy(const std::string& objectText);
    // An existing proxy, given the replication protocol unless it already has one.
    explicit RocksSyncProxy(kiv::ServantProxy* proxy);

    // Synchronous stubs: the int result of the reply (tag 0) and its record (tag 2). RPC
    // failures are the client's exceptions, a bad reply body the codec's.
    int32_t getBinLog(const BinLogReq& req, BinLogRsp& rsp, const Context& context = {},
                      Context* responseContext = nullptr);
    int32_t appendBinLog(const AppendBinLogReq& req, AppendBinLogRsp& rsp,
                         const Context& context = {}, Context* responseContext = nullptr);
    // Returns at once; the outcome reaches the callback's dispatch on a callback thread.
    void async_appendBinLog(const RocksSyncPrxCallbackPtr& callback, const AppendBinLogReq& req,
                            const Context& context = {});

    kiv::ServantProxy* servantProxy() const { return proxy_.get(); }

  private:
    kiv::ServantProxyPtr proxy_;
};
using RocksSyncProxyPtr = std::shared_ptr<RocksSyncProxy>;

// A store's link to a peer over the RPC client; time-outs are set per call.
class RocksSyncLink : public RocksPeerLink {
  public:
    explicit RocksSyncLink(const std::string& objectText)
        : proxy_(std::make_shared<RocksSyncProxy>(objectText)) {}

    int32_t getBinLog(const BinLogReq& req, BinLogRsp& rsp, uint32_t timeoutMs) override;
    int32_t appendBinLog(const AppendBinLogReq& req, AppendBinLogRsp& rsp,
                         uint32_t timeoutMs) override;
    void asyncAppendBinLog(const AppendBinLogReq& req, uint32_t timeoutMs,
                           const RocksSyncPrxCallbackPtr& callback) override;

    const RocksSyncProxyPtr& proxy() const { return proxy_; }

  private:
    RocksSyncProxyPtr proxy_;
};

// The connector a store uses when none is set: a RocksSyncLink to the checked endpoint.
RocksPeerConnector rpcPeerConnector();

}  // namespace tsb
