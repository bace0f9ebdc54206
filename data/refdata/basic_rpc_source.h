#pragma once
// The reference-data service over the RPC client: getDataBaseBin on a servant proxy. The body
// forms of the call are shared with the loopback stand-in service the tests and the demo run.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/refdata/basic_adapter.h"
#include "framework/rpc/servant_proxy.h"

namespace Tavrin {

class RpcBaseDataSource : public BaseDataSource {
  public:
    static constexpr const char* kMethod = "getDataBaseBin";
    static constexpr int32_t kHttpProtocol = 2;
    static constexpr int kHttpConnections = 5;

    // `headers` go with every call as its request context.
    RpcBaseDataSource(kiv::ServantProxyPtr proxy, std::map<std::string, std::string> headers);

    // One synchronous call bounded by `timeoutMs`. Time-outs, transport failures, server error
    // codes and replies without their two required fields raise.
    int32_t getDataBaseBin(const algo::DataBaseReq& request, algo::DataBaseRspBin& reply,
                           int64_t timeoutMs) override;
    kiv::ServantProxy* proxy() const { return proxy_.get(); }

  private:
    kiv::ServantProxyPtr proxy_;
    std::map<std::string, std::string> headers_;
};

// The proxy "<servant>@<endpoint text>" of the slot from the process's communicator, switched to
// the HTTP-carried form when the slot says so and given the loader's call time-outs. Null when
// no proxy can be had (the adapter then refuses to start).
std::shared_ptr<RpcBaseDataSource> makeRpcBaseDataSource(const ServiceEndpoint& slot,
                                                         const std::map<std::string, std::string>& headers);

// Request body: the request record at tag 1. Reply body: the code at tag 0, the reply at tag 2.
std::vector<char> encodeDataBaseRequest(const algo::DataBaseReq& request);
void decodeDataBaseRequest(const std::vector<char>& body, algo::DataBaseReq& request);
std::vector<char> encodeDataBaseReply(int32_t rc, const algo::DataBaseRspBin& reply);
// Returns the code; raises the codec's exception when either field is missing or malformed.
int32_t decodeDataBaseReply(const std::vector<char>& body, algo::DataBaseRspBin& reply);

}  // namespace Tavrin
