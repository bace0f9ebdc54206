#pragma once
// A stand-in of the platform's bar-signal service on the loopback event servant: clients attach
// and subscribe 3202 (tag symbol + "_" + seconds) and 3207 (tag the instance id); every 3206 is
// recorded and answered by pushing the scripted 3207 notice; bars are pushed with pushBar.
//
//   strategy_test::BarSignalStandIn standIn;
//   standIn.start();
//   standIn.scriptNotice(notice);            // the answer to every 3206
//   standIn.pushBar(bar);                    // to the subscribers of symbol_seconds

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/bar.h"
#include "support/event/event_test_servant.h"

namespace strategy_test {

class BarSignalStandIn {
  public:
    BarSignalStandIn();
    void start() { servant_.start(); }
    void stop() { servant_.stop(); }
    kiv::RZ_Endpoint endpoint() const;
    kiv::test::EventTestServant& servant() { return servant_; }

    void scriptNotice(const algo::KBarTimingNotify& notice);
    void pushBar(const algo::KBar& bar);
    std::vector<algo::KBarTimingNotifyReq> timingRequests();
    // Tags of the 3202 subscriptions received, in order (repeats after reconnections too).
    std::vector<std::string> barTags();

  private:
    kiv::EventPtr answer(const kiv::EventPtr& request);

    std::mutex mutex_;
    algo::KBarTimingNotify notice_;
    kiv::test::EventTestServant servant_;
};

}  // namespace strategy_test
