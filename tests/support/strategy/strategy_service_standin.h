#pragma once
// A stand-in of the platform's strategy service on the loopback event servant. It answers the
// start-up requests of a strategy from small generated fixtures, records the strategy's one-way
// events, pushes service events on a test's word and drops connections.
//
//   strategy_test::StrategyServiceStandIn service("u1");
//   service.addInstance("S1BI", "u1");            // owned by u1, fixture answers
//   service.start();                              // 127.0.0.1, port chosen by the system
//   option.strategy.strategy_endpoint = service.endpoint();
//   service.refuse(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, 111);
//   service.push(algo::EN_EXTERNAL_OUT_EXIT, "S1BI", exit);
//   service.waitCount(algo::EN_EXTERNAL_IN_HEARTBEAT, 2);
//
// Requests answered (request -> response): 664 -> 665 (the instance's StrategyInitInfo),
// 650 -> 651, 2034 -> 2035 (the instance's BackTestParam), 2026 -> 2027 (the same), 2004 -> 2005,
// 2010 -> 2011, 685 -> 686 (the data set asked for, markets of its symbols). Each request id
// can be scripted to answer a code instead, to stay silent (the caller times out), or to run a
// test's own answer. One-way events (1002, 1003, 1004, 1007, 1008, 1009, 1013, 1015, 2055 and
// whatever else arrives) are recorded.
//
// Caller identity: every incoming event carries the user its connection authenticated as (the
// servant stamps it, whatever the peer wrote). A request naming (by its tag) an instance of
// another user is answered with 111 (ENO_ACCOUNT_USERID_NOTMATCH) and changes nothing. A request
// naming an unknown instance is answered with 300 (ENO_STRATEGY_NOT_EXISTS). One-way events
// change nothing here; they are only recorded.
//
// Threads: the servant's handler thread answers and records; every public call may come from
// any thread. The answer hooks run on the handler thread with no lock of the stand-in held.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event/event_req_rsp.h"
#include "framework/net/rz_endpoint.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/event/event_test_servant.h"

namespace strategy_test {

class StrategyServiceStandIn {
  public:
    // What the service knows of one strategy instance.
    struct Instance {
        std::string owner;
        algo::StrategyInitInfo initInfo;
        algo::BackTestParam backTestParam;
    };
    // A test's own answer to a request: the response, or an empty handle for silence.
    using Answer = std::function<kiv::EventPtr(const kiv::EventPtr& request)>;

    // Every connection authenticates as `user`.
    explicit StrategyServiceStandIn(std::string user = "u1");
    ~StrategyServiceStandIn();

    void start() { servant_.start(); }
    void stop() { servant_.stop(); }
    uint16_t port() const { return servant_.port(); }
    kiv::RZ_Endpoint endpoint() const;
    kiv::test::EventTestServant& servant() { return servant_; }

    // ---- fixtures ----
    // An instance with the generated fixture: trade date 20210104, a back-test window
    // 20210104..20210108 starting at 09:30 of its first day, the instance id in its static
    // configuration. Replaces an existing one.
    void addInstance(const std::string& instanceId, const std::string& owner);
    void setInstance(const std::string& instanceId, Instance instance);
    Instance instance(const std::string& instanceId);
    static Instance fixtureInstance(const std::string& instanceId, const std::string& owner);

    // ---- scripted answers, by request id ----
    // Answer with this code in the response (and the fixture payload).
    void refuse(int32_t requestId, int32_t code);
    // No answer: the caller's wait times out.
    void silence(int32_t requestId);
    void answerWith(int32_t requestId, Answer answer);
    // Back to the fixture answer.
    void serve(int32_t requestId);

    // ---- pushes (to the subscribers of the id under the instance's tag) ----
    void push(const kiv::EventPtr& event);
    template <typename Payload>
    void push(int32_t eventId, const std::string& instanceId, const Payload& payload) {
        kiv::EventPtr event = kiv::createEvent(eventId, instanceId, "");
        event->setObject(payload);
        push(event);
    }
    // A late 2005 with the code, as the service sends it once the back-test starts or cannot.
    void pushBackTestStart(const std::string& instanceId, int32_t ret);

    // ---- what arrived ----
    std::vector<kiv::EventPtr> received(int32_t eventId);
    size_t count(int32_t eventId);
    // Ids subscribed under the tag, in arrival order (single and batch subscriptions).
    std::vector<int32_t> subscribedIds(const std::string& tag);
    // Waits until `n` events of the id arrived; false after ms.
    bool waitCount(int32_t eventId, size_t n, int ms = 10000);
    // Closes every connection from the service's side; the client reconnects by itself.
    void closeConnections() { servant_.closeConnections(); }
    size_t closedSessions() { return servant_.closedSessions(); }

  private:
    enum class Mode { kFixture, kRefuse, kSilence, kCustom };
    struct Script {
        Mode mode = Mode::kFixture;
        int32_t code = 0;
        Answer answer;
    };

    kiv::EventPtr answer(const kiv::EventPtr& request);
    kiv::EventPtr fixtureAnswer(const kiv::EventPtr& request, int32_t code, const Instance& instance);
    // 0 when the caller may use the instance, else the refusal's code; the instance when found.
    int32_t checkCaller(const kiv::EventPtr& event, Instance& found);

    const std::string user_;
    std::mutex mutex_;
    std::map<std::string, Instance> instances_;
    std::map<int32_t, Script> scripts_;
    kiv::test::EventTestServant servant_;
};

}  // namespace strategy_test
