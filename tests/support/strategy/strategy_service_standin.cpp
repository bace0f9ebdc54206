/*
 * Turns each request the loopback servant hands over into a response or silence, and reads and
 * pushes events through that same servant. A request passes three steps in order: its id must be
 * an answered one, its user must own the instance its tag names, and only then may a script for
 * that id replace the fixture answer. Instances and scripts sit in two maps under one mutex, held
 * just long enough to copy an entry in or out, so a test can change them while requests arrive.
 * What arrived is read from the servant's record, which these maps don't affect.
 */
#include "support/strategy/strategy_service_standin.h"

#include <set>

#include "common/eno_codes.h"
#include "framework/event/framework_events.h"
#include "tavrin/time_util.h"

namespace strategy_test {

namespace {

// The requests the service answers; each response id is its request id + 1.
const std::set<int32_t>& answeredRequests() {
    // An id outside this set gets an empty handle from answer() even when a script is set for it,
    // so scripting a further request means adding its id here too.
    static const std::set<int32_t> ids = {
        algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ,
        algo::EN_BACKTEST_CREATE_START_REQ,        algo::EN_BACKTEST_GET_PARAM_BY_ID_REQ,
        algo::EN_BACKTEST_START_REQ,               algo::EN_BACKTEST_RECORD_REQ,
        algo::EN_STRATEGY_SET_DATA_REQ,
    };
    return ids;
}

// The market of a symbol: the text after its first ".".
std::string marketOf(const std::string& symbol) {
    // Only the first dot splits: "600000.SH" gives "SH", "A.B.C" gives "B.C", and "600000" or
    // "600000." gives an empty string.
    const size_t dot = symbol.find('.');
    return dot == std::string::npos ? std::string() : symbol.substr(dot + 1);
}

algo::StrategyDataSetRsp dataSetAnswer(const algo::StrategyDataSetReq& asked) {
    algo::StrategyDataSetRsp out;
    out.instset = asked.instset;
    out.symbols = asked.symbols;
    // The set drops duplicates and sorts: 600000.SH, 000001.SZ and 600001.SH give the markets SH,
    // SZ. A symbol with no market stays in the symbols but adds nothing here.
    std::set<std::string> markets;
    for (const std::string& symbol : asked.symbols) {
        if (!marketOf(symbol).empty()) markets.insert(marketOf(symbol));
    }
    out.markets.assign(markets.begin(), markets.end());
    return out;
}

kiv::test::EventTestServant::Options servantOptions(const std::string& user,
                                                    std::function<kiv::EventPtr(const kiv::EventPtr&)> answer) {
    kiv::test::EventTestServant::Options out;
    out.defaultUser = user;
    out.answer = std::move(answer);
    return out;
}

}  // namespace

// Relies on the member order: user_ is set before servantOptions reads it, and servant_ comes
// last, after the mutex and maps its hook uses. The hook captures this, so the object must outlive
// the servant's run.
StrategyServiceStandIn::StrategyServiceStandIn(std::string user)
    : user_(std::move(user)),
      servant_(servantOptions(user_, [this](const kiv::EventPtr& request) { return answer(request); })) {}

// Stops the servant while the mutex and maps its hook reads still exist. A test may have called
// stop() already, so this can be a second call.
StrategyServiceStandIn::~StrategyServiceStandIn() { servant_.stop(); }

kiv::RZ_Endpoint StrategyServiceStandIn::endpoint() const {
    kiv::RZ_Endpoint out;
    out.parse(servant_.endpoint());
    return out;
}

// ---- fixtures ------------------------------------------------------------------------------------

StrategyServiceStandIn::Instance StrategyServiceStandIn::fixtureInstance(const std::string& instanceId,
                                                                         const std::string& owner) {
    Instance out;
    out.owner = owner;
    out.initInfo.tradeDate = 20210104;
    out.initInfo.strategyInfo.staticConf.id = instanceId;
    out.initInfo.strategyInfo.staticConf.userId = owner;
    out.backTestParam.backTestId = instanceId;
    out.backTestParam.startDate = "20210104";
    out.backTestParam.endDate = "20210108";
    // One point for each day from Monday 20210104 to Friday 20210108; keep it in step with the two
    // dates.
    out.backTestParam.pointNum = 5;
    // 09:30 is 570 minutes, or 34,200,000 ms added to the day's start; the end adds 54,000,000 ms
    // for 15:00. The int64_t factor makes the last product 64-bit.
    out.backTestParam.startTimestamp = Tavrin::TimeUtil::date_to_ms("20210104") + (9 * 60 + 30) * 60 * int64_t{1000};
    out.backTestParam.endTimestamp = Tavrin::TimeUtil::date_to_ms("20210108") + 15 * 3600 * int64_t{1000};
    return out;
}

void StrategyServiceStandIn::addInstance(const std::string& instanceId, const std::string& owner) {
    setInstance(instanceId, fixtureInstance(instanceId, owner));
}

void StrategyServiceStandIn::setInstance(const std::string& instanceId, Instance instance) {
    std::lock_guard<std::mutex> guard(mutex_);
    instances_[instanceId] = std::move(instance);
}

StrategyServiceStandIn::Instance StrategyServiceStandIn::instance(const std::string& instanceId) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = instances_.find(instanceId);
    // An unknown id gives a default Instance, recognisable by its empty owner, and adds nothing to
    // the map.
    return found == instances_.end() ? Instance() : found->second;
}

// ---- scripted answers ----------------------------------------------------------------------------

void StrategyServiceStandIn::refuse(int32_t requestId, int32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    // One script per request id, shared by all instances; a later refuse, silence or answerWith
    // replaces it.
    scripts_[requestId] = Script{Mode::kRefuse, code, nullptr};
}

void StrategyServiceStandIn::silence(int32_t requestId) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_[requestId] = Script{Mode::kSilence, 0, nullptr};
}

void StrategyServiceStandIn::answerWith(int32_t requestId, Answer answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_[requestId] = Script{Mode::kCustom, 0, std::move(answer)};
}

void StrategyServiceStandIn::serve(int32_t requestId) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_.erase(requestId);
}

// Looks the instance up before comparing owners, so an unknown tag gives the not-exists code
// whoever asks. The copy into found happens only on success; otherwise the caller's object is
// untouched.
int32_t StrategyServiceStandIn::checkCaller(const kiv::EventPtr& event, Instance& found) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto known = instances_.find(event->getTag());
    if (known == instances_.end()) return Tavrin::ENO_STRATEGY_NOT_EXISTS;
    if (known->second.owner != event->getUserId()) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    found = known->second;
    return 0;
}

kiv::EventPtr StrategyServiceStandIn::answer(const kiv::EventPtr& request) {
    const int32_t id = request->getEName();
    if (answeredRequests().count(id) == 0) return kiv::EventPtr();
    Script script;
    {
        // The script is copied and the lock released before anything else runs: checkCaller takes
        // the same non-recursive mutex, and a custom answer may call back into setInstance or
        // refuse, which would otherwise deadlock.
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = scripts_.find(id);
        if (found != scripts_.end()) script = found->second;
    }
    Instance instance;
    const int32_t refused = checkCaller(request, instance);
    // The platform's own rule comes before any script: a stranger's request never reaches it.
    if (refused != 0) return fixtureAnswer(request, refused, Instance());
    switch (script.mode) {
        case Mode::kSilence: return kiv::EventPtr();
        case Mode::kCustom: return script.answer(request);
        case Mode::kRefuse: return fixtureAnswer(request, script.code, instance);
        case Mode::kFixture: break;
    }
    return fixtureAnswer(request, 0, instance);
}

// A scripted refusal still carries the instance's payload beside its code, while a caller who
// failed checkCaller gets a default one, because answer() passes an empty Instance.
kiv::EventPtr StrategyServiceStandIn::fixtureAnswer(const kiv::EventPtr& request, int32_t code,
                                                    const Instance& instance) {
    const int32_t id = request->getEName();
    kiv::EventPtr response = kiv::createRspEvent(id + 1, request, code);
    switch (id) {
        case algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ:
            response->setObject(instance.initInfo);
            break;
        case algo::EN_BACKTEST_CREATE_START_REQ:
        case algo::EN_BACKTEST_GET_PARAM_BY_ID_REQ:
            response->setObject(instance.backTestParam);
            break;
        case algo::EN_STRATEGY_SET_DATA_REQ:
            // The request's payload is decoded only for a successful answer; a refused one carries
            // the code alone.
            if (code == 0) response->setObject(dataSetAnswer(request->getObject<algo::StrategyDataSetReq>()));
            break;
        // The remaining answered requests, such as the back-test start, are answered by the code
        // without a payload.
        default:
            break;
    }
    return response;
}

// ---- pushes --------------------------------------------------------------------------------------

void StrategyServiceStandIn::push(const kiv::EventPtr& event) { servant_.server().sendRemoteEvent(event); }

void StrategyServiceStandIn::pushBackTestStart(const std::string& instanceId, int32_t ret) {
    // No client request is at hand for a late response, so one carrying just the instance id is
    // made for createRspEvent to build on.
    const kiv::EventPtr request = kiv::createReqEvent(algo::EN_BACKTEST_START_REQ, instanceId, "", "");
    push(kiv::createRspEvent(algo::EN_BACKTEST_START_RSP, request, ret));
}

// ---- what arrived --------------------------------------------------------------------------------

std::vector<kiv::EventPtr> StrategyServiceStandIn::received(int32_t eventId) {
    std::vector<kiv::EventPtr> out;
    for (const auto& item : servant_.received()) {
        if (item.event->getEName() == eventId) out.push_back(item.event);
    }
    return out;
}

size_t StrategyServiceStandIn::count(int32_t eventId) { return received(eventId).size(); }

std::vector<int32_t> StrategyServiceStandIn::subscribedIds(const std::string& tag) {
    std::vector<int32_t> out;
    auto take = [&](const kiv::EVSubscribe& entry) {
        // Unsubscriptions are skipped, not subtracted: an id subscribed and later dropped stays in
        // the list, and one subscribed twice appears twice.
        if (entry.subscribe && entry.subscribeTag == tag) out.push_back(entry.subscribeName);
    };
    for (const auto& item : servant_.received()) {
        if (item.event->getEName() == kiv::EN_SUBSCRIBE) {
            take(item.event->getObject<kiv::EVSubscribe>());
        } else if (item.event->getEName() == kiv::EN_SUBSCRIBE_BAT_REQ) {
            for (const kiv::EVSubscribe& entry : item.event->getObject<kiv::EVSubscribeBatReq>().subs) take(entry);
        }
    }
    return out;
}

bool StrategyServiceStandIn::waitCount(int32_t eventId, size_t n, int ms) {
    return servant_.waitReceived(
        [&](const std::vector<kiv::test::EventTestServant::Received>& events) {
            // Counts afresh over the whole list passed in, so events that came before the call
            // count too: with two already there, waiting for 2 is met at once.
            size_t seen = 0;
            for (const auto& item : events) seen += item.event->getEName() == eventId ? 1 : 0;
            return seen >= n;
        },
        ms);
}

}  // namespace strategy_test
