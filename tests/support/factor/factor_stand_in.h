#pragma once
// A stand-in for the platform's factor service on the loopback RPC servant: getFactorData and
// getFactorDataByNum answer an int at tag 0 and a FactorDataRsp at tag 2, from one compact
// result and the factors' metadata. It logs every call and can be scripted to fail. It takes the
// binary frame and the HTTP-carried envelope (servant "quant_fct_server") on one port.
//
// getFactorData gives, per requested factor and symbol, the values dated in the range for a
// factor kept per trade date, and every value keyed (report-period tables: by report) up to the
// end date otherwise. getFactorDataByNum gives the last `num` values at or before the date (of
// period `report` when not 0, for report-period factors); no symbols with "CS.SET" means every symbol.

#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "data/cache/factor_tool.h"
#include "protocol/factor.h"
#include "support/rpc/rpc_test_servant.h"

namespace factor_fixture {

class FactorStandIn {
  public:
    enum class Mode {
        kServe,        // the data, packed by `compressType` (2 LZ4, 1 plain; nothing found: 1)
        kResult,       // `result` with an empty reply
        kEmptyData,    // result 0, `compressType`, no bytes
        kUndecodable,  // result 0, compressType 1, bytes that are no compact result
        kSilent,       // no answer: the caller times out
    };
    struct Script {
        Mode mode = Mode::kServe;
        int32_t result = 0;
        int32_t compressType = 2;
    };
    struct Call {
        std::string function;
        algo::FactorDataReq request;            // getFactorData
        algo::FactorDataByNumReq byNumRequest;  // getFactorDataByNum
    };

    FactorStandIn(algo::CompactFactorField data, const std::vector<algo::Factor>& factors);
    ~FactorStandIn();

    std::string endpoint() const { return servant_->endpoint(); }
    void setScript(const Script& script);
    // Answers for the next calls, one each, before the standing script applies again.
    void queueScripts(const std::vector<Script>& scripts);
    std::vector<Call> calls() const;
    void clearCalls();

    // The reply of one request, as the servant builds it (also for fuzz seeds and benchmarks).
    algo::FactorDataRsp serve(const algo::FactorDataReq& request) const;
    algo::FactorDataRsp serveByNum(const algo::FactorDataByNumReq& request) const;
    static algo::FactorDataRsp pack(const algo::CompactFactorField& field, int32_t compressType);

  private:
    kiv::test::RpcTestServant::Options::ScriptResult answer(const kiv::BasePacket& request,
                                                            kiv::BasePacket& response);

    algo::CompactFactorField data_;
    Tavrin::FactorTool tool_;
    mutable std::mutex mutex_;
    Script script_;
    std::deque<Script> queued_;
    std::vector<Call> calls_;
    std::unique_ptr<kiv::test::RpcTestServant> servant_;
};

}  // namespace factor_fixture
