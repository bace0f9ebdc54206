#pragma once
// A loopback stand-in for the platform's bar read service: servant "algo.KBarReadServer.KBarObj"
// (or "quant_kbar_server" over HTTP) answering getBarsBySet with the bars it holds (those of the
// requested symbols and trade dates), as load mode 3 (one LZ4 block per symbol's group) or 0, or
// with a scripted result. It takes the binary frame and the HTTP-carried envelope on one port.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/bar.h"
#include "tests/support/rpc/rpc_test_servant.h"

namespace bar_test {

inline const std::string kBarServantName = "algo.KBarReadServer.KBarObj";
inline const std::string kBarHttpServantName = "quant_kbar_server";

class BarServant {
  public:
    // One scripted answer; once the script is used up every call gets a normal answer.
    struct Step {
        int32_t ret = 0;
        int32_t loadMode = 3;
        bool badBlock = false;  // an LZ4 block that is not LZ4 data after the good ones
        bool garbageBody = false;  // a reply body that does not decode
        // The reply frame's length 65536 bytes too large: the connection is out of step after it.
        bool damagedLength = false;
    };
    struct Call {
        algo::KBarSetReq request;
        std::map<std::string, std::string> context;
    };

    BarServant();
    ~BarServant();

    void start();
    void stop();
    // Servant name + "@" + "tcp -h 127.0.0.1 -p <port> -t 60000".
    std::string servantText() const;
    // "tcp -h 127.0.0.1 -p <port> -t 60000".
    std::string endpoint() const { return servant_->endpoint(); }

    // The bars of one kind (barType, interval) the service holds.
    void setBars(int32_t barType, int32_t interval, std::vector<algo::KBar> bars);
    void setLoadMode(int32_t mode);
    void setDelayMs(int32_t ms);
    void script(std::vector<Step> steps);
    std::vector<Call> calls() const;

    // The reply body for a request and a step (used by the fuzz seeds too).
    std::vector<char> answer(const algo::KBarSetReq& request, const Step& step) const;

  private:
    kiv::test::RpcTestServant::Options::ScriptResult handle(const kiv::BasePacket& request,
                                                            kiv::BasePacket& response);

    mutable std::mutex mutex_;
    std::map<std::pair<int32_t, int32_t>, std::vector<algo::KBar>> bars_;
    int32_t loadMode_ = 3;
    int32_t delayMs_ = 0;
    std::deque<Step> script_;
    std::vector<Call> calls_;
    std::unique_ptr<kiv::test::RpcTestServant> servant_;
};

// Loads the 1-minute (kind 2) and daily (kind 0) bars of the fixture's two stocks.
void holdFixtureBars(BarServant& servant);

}  // namespace bar_test
