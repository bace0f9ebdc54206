/*
 * Serves the strategy and template requests of one resource against the keeper's tables. An event
 * passes from the listener to onEvent, which finds its handler through the table set up by init;
 * the handler answers through respond and, after a successful change, publishes an update or
 * removal event. A thread-local flag shared by onEvent and respond records that an answer is on
 * its way, so a handler that throws later is not answered twice. Creating an instance is split
 * into preparing and starting, so that a back-test import can change accounts and positions
 * between the two.
 */
#include "engine/strategy/strategy_manager.h"

#include <exception>
#include <stdexcept>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/caller_identity.h"
#include "engine/res/clock.h"
#include "engine/res/id_gen_ex.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_data.h"
#include "engine/strategy/strategy_types.h"
#include "framework/base/rz_exception.h"
#include "framework/base/rz_time_provider.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/runlog.h"

namespace algo {
namespace {

// Where the request being handled on this thread records that it was answered.
thread_local bool* answeredFlag = nullptr;

// Points answeredFlag at the current request's flag and puts the earlier pointer back at the end.
// In single mode a handler's own publishing can run another onEvent on this thread; the nested
// request then marks its own flag and leaves the outer one alone.
class AnsweredScope {
  public:
    // The member initializer saves the old pointer before the body overwrites it; for an outermost
    // request that is null.
    explicit AnsweredScope(bool* flag) : previous(answeredFlag) { answeredFlag = flag; }
    ~AnsweredScope() { answeredFlag = previous; }

  private:
    bool* const previous;
};

}  // namespace

// The listener holds a plain pointer and does not own the manager, so the manager must stay alive
// as long as events are delivered here.
void StrategyManangerListener::onEvent(const kiv::EventPtr& event) { manager->onEvent(event); }

StrategyManager::StrategyManager(const std::string& resName) : StrategyKeeper(resName) {}

StrategyManager::~StrategyManager() = default;

bool StrategyManager::init() {
    struct Route {
        int32_t eventId;
        void (StrategyManager::*handler)(const kiv::EventPtr&);
    };
    // One row gives both the subscription and the dispatch of a request id, so a new request needs
    // a row here and the two cannot drift apart.
    static const Route routes[] = {
        {EN_STRATEGY_ANALYZER_ADD_REQ, &StrategyManager::processAnalyzerAddEvent},
        {EN_STRATEGY_ANALYZER_AMEND_REQ, &StrategyManager::processAnalyzerAmendEvent},
        {EN_STRATEGY_ANALYZER_DEL_BY_ID_REQ, &StrategyManager::processAnalyzerDelEvent},
        {EN_STRATEGY_ANALYZER_GET_BY_USERID_REQ, &StrategyManager::processAnalyzerGetEvent},
        {EN_STRATEGY_TEMPLATE_ADD_REQ, &StrategyManager::processStrategyTemplateAddEvent},
        {EN_STRATEGY_TEMPLATE_AMEND_REQ, &StrategyManager::processStrategyTemplateAmendEvent},
        {EN_STRATEGY_TEMPLATE_GET_BY_USERID_REQ, &StrategyManager::processStrategyTemplateGetEvent},
        {EN_STRATEGY_INSTANCE_CREATE_REQ, &StrategyManager::processStrategyInstanceCreateEvent},
        {EN_STRATEGY_GET_BY_USERID_REQ, &StrategyManager::processStrategyGetEvent},
        {EN_STRATEGY_GET_BY_ST_ID_REQ, &StrategyManager::processStrategyGetbyStrategyIdEvent},
        {EN_STRATEGY_DAILY_SETTLEMENT_REQ, &StrategyManager::processStrategyDailySettlement},
        {EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_REQ, &StrategyManager::processStrategyInstanceCreateFromBTEvent},
    };
    try {
        _listener = new StrategyManangerListener(this);
        kiv::EventSubscription* server = getRemoteSessionServer(getResName());
        for (const Route& route : routes) {
            // All ids share the one listener; which handler runs is decided later, by processEvent
            // from the registered id.
            server->subscribeOnThread(kChannel, kiv::IEventListenerPtr(_listener.get()), route.eventId, "", "");
            registerHandler(route.eventId, route.handler);
        }
        initContainer(1);
        return true;
    } catch (const std::exception& error) {
        ALGO_LOG_FAILURE("exception:" << error.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
    return false;
}

// Turns whatever a handler throws into a failure code and sends that as the answer, unless the
// handler had already answered.
void StrategyManager::onEvent(const kiv::EventPtr& event) {
    bool answered = false;
    AnsweredScope scope(&answered);
    int32_t failure = Tavrin::ENO_SUCC;
    // Catch clauses are tried in order, so WrongPayload stands first to keep its own code and the
    // general types follow.
    try {
        KIV_CLOG("logic", info) << "StrategyManager onevent=" << event->toString() << std::endl;
        // A nonzero result means that no handler is registered for the event; it is logged and no
        // answer is sent.
        if (processEvent(event) != 0) ALGO_LOG_FAILURE("event process func not found! ename=" << event->getEName());
        return;
    } catch (const WrongPayload& error) {
        KIV_CLOG("error", any) << "exception:" << error.what() << std::endl;
        failure = Tavrin::ENO_DATA_RD_EXCEPTION;
    } catch (const kiv::RZ_Exception& error) {
        KIV_CLOG("error", any) << "exception:" << error.what() << std::endl;
        // An exception whose code was left at 0 would read as success to the requester, so it is
        // sent as ENO_FAIL.
        failure = error.getErrCode() != 0 ? error.getErrCode() : Tavrin::ENO_FAIL;
    } catch (const std::exception& error) {
        KIV_CLOG("error", any) << "exception:" << error.what() << std::endl;
        failure = Tavrin::ENO_FAIL;
    } catch (...) {
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
        failure = Tavrin::ENO_FAIL;
    }
    // The exception came after the answer, for example while the update event was being published;
    // a second answer would contradict the first.
    if (answered) return;
    // Building or sending the failure answer can throw as well; a std::exception from it is logged
    // and goes no further.
    try {
        respond(event, failure);
    } catch (const std::exception& error) {
        ALGO_LOG_FAILURE("StrategyManager failure answer ex:" << error.what());
    }
}

// ---- answers ----

void StrategyManager::publish(const kiv::EventPtr& event) {
    getRemoteSessionServer(getResName())->sendLocalAndRemoteEvent(event);
}

// The answer's event id is the request's plus one, so request 675 is answered with 676. A new
// request id must keep the next number free for its answer.
void StrategyManager::respond(const kiv::EventPtr& request, int32_t code) {
    kiv::EventPtr answer = kiv::createRspEvent(request->getEName() + 1, request, code);
    // Set after the answer is built and before it is sent: if building throws, onEvent can still
    // answer, and if sending throws, it does not try again. The pointer is null when no onEvent is
    // running on this thread.
    if (answeredFlag != nullptr) *answeredFlag = true;
    publish(answer);
}

// Same order as the plain form. The payload is attached before the flag is set, so a failure to
// attach it still leaves the requester a plain failure answer from onEvent.
template <typename Payload>
void StrategyManager::respond(const kiv::EventPtr& request, int32_t code, const Payload& payload) {
    kiv::EventPtr answer = kiv::createRspEvent(request->getEName() + 1, request, code);
    answer->setObject(payload);
    if (answeredFlag != nullptr) *answeredFlag = true;
    publish(answer);
}
// The import's answer is made in its own file.
template void StrategyManager::respond<StrategyId>(const kiv::EventPtr&, int32_t, const StrategyId&);

// The description's checks as the strategy's data will run them: on this manager's resource,
// where the strategy is created (the static check looks at the global resource only).
int32_t StrategyManager::checkStrategyInfo(const StrategyInfo& info) const {
    // A throwaway object: the code its init returns is the verdict, and the object itself is gone
    // at return.
    StrategyData scratch(getResName());
    return scratch.init(info, StrategyExternalConfig());
}

// ---- handlers: templates ----
// An analyzer template is the requester's: the key and the record both name the requesting user.

void StrategyManager::processAnalyzerAddEvent(const kiv::EventPtr& event) {
    // Taken as a copy, because the next line changes it and the event's own payload should stay as
    // it was sent.
    AnalyzerTemplate analyzer = payloadOf<AnalyzerTemplate>(event);
    analyzer.userId = event->getUserId();
    KIV_CLOG("logic", info) << "add analyzer, info: " << analyzer.writeToJsonString() << std::endl;
    AnalyzerTemplate stored;
    const int32_t code = addAnalyzerTemplate(event->getUserId(), analyzer, stored);
    // The requester is answered first, then the update goes out. The update carries the record the
    // keeper handed back in stored, not the one that was received.
    respond(event, code);
    if (code != Tavrin::ENO_SUCC) return;
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_ANALYZER_UPDATE, "", stored.userId);
    update->setObject(stored);
    publish(update);
}

// Works like the add, except that the keeper hands no record back, so the update carries the
// request's template with the requester's user id put in.
void StrategyManager::processAnalyzerAmendEvent(const kiv::EventPtr& event) {
    AnalyzerTemplate analyzer = payloadOf<AnalyzerTemplate>(event);
    analyzer.userId = event->getUserId();
    KIV_CLOG("logic", info) << "amend anlyzer, info: " << analyzer.writeToJsonString() << std::endl;
    const int32_t code = amendAnalyzerTemplate(event->getUserId(), analyzer, false);
    respond(event, code);
    if (code != Tavrin::ENO_SUCC) return;
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_ANALYZER_UPDATE, "", analyzer.userId);
    update->setObject(analyzer);
    publish(update);
}

void StrategyManager::processAnalyzerDelEvent(const kiv::EventPtr& event) {
    const AnalyzerId& analyzer = payloadOf<AnalyzerId>(event);
    const std::string& userId = event->getUserId();
    KIV_CLOG("logic", info) << "del anlyzer, name: " << analyzer.name << std::endl;
    const int32_t code = delAnalyzerTemplate(userId, analyzer.name);
    // Here the removal event goes out before the answer, while the add and amend handlers answer
    // first.
    if (code == Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", info) << "del analyzer succ, name = " << analyzer.name << "|userId = " << userId << std::endl;
        kiv::EventPtr removed = kiv::createEvent(EN_STRATEGY_ANALYZER_DEL_BY_ID, "", userId);
        removed->setObject(analyzer);
        publish(removed);
    }
    respond(event, code);
}

void StrategyManager::processAnalyzerGetEvent(const kiv::EventPtr& event) {
    const std::string& userId = event->getUserId();
    KIV_CLOG("logic", info) << "get analyzer userid=" << userId << std::endl;
    AnalyzerTemplateList list;
    list.analyzerTemplates = getAnalyzerTemplateByUserId(userId, true);
    KIV_CLOG("logic", info) << "user analyzer template size=" << list.analyzerTemplates.size() << "|userId=" << userId
                            << std::endl;
    // The code is ENO_SUCC whatever the size of the list; a user without templates gets an empty
    // list and no error.
    respond(event, Tavrin::ENO_SUCC, list);
}

void StrategyManager::processStrategyTemplateAddEvent(const kiv::EventPtr& event) {
    const StrategyInfo& info = payloadOf<StrategyInfo>(event);
    KIV_CLOG("logic", info) << "add strategytemplate, info:" << info.writeToJsonString() << std::endl;
    StrategyId answer;
    StrategyInfo stored;
    // A description that fails the check never reaches the keeper, and its code goes back to the
    // requester.
    int32_t code = checkStrategyInfo(info);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("strategyTemplate unvalid!ret=" << code << "info=" << info.writeToJsonString());
    } else {
        code = addStrategyTemplate(event->getUserId(), info, stored);
        if (code == Tavrin::ENO_SUCC) answer.id = stored.staticConf.id;
    }
    // The id travels with failures too, but is then empty, since it is filled in after a
    // successful add.
    respond(event, code, answer);
    if (code != Tavrin::ENO_SUCC) return;
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_TEMPLATE_UPDATE, stored.staticConf.id, stored.staticConf.userId);
    update->setObject(stored);
    publish(update);
}

void StrategyManager::processStrategyTemplateAmendEvent(const kiv::EventPtr& event) {
    // A reference into the event's payload, so the two update times set below are written into the
    // event itself and are part of what is stored and published.
    StrategyInfo& info = payloadOf<StrategyInfo>(event);
    KIV_CLOG("logic", info) << "amend strategytemplate, info:" << info.writeToJsonString() << std::endl;
    // The time comes from the resource's clock, the same source prepareStrategyInstance uses, and
    // not from RZ_TimeProvider. Both parts get the one value read here, so they cannot differ.
    const int64_t now = ResManager::getInstance()->getClock(getResName())->now();
    info.staticConf.updateTime = now;
    info.dynamicParam.updateTime = now;
    const int32_t code = amendStrategyTemplate(event->getUserId(), info);
    StrategyId answer;
    answer.id = info.staticConf.id;
    respond(event, code, answer);
    if (code != Tavrin::ENO_SUCC) return;
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_TEMPLATE_UPDATE, info.staticConf.id, info.staticConf.userId);
    update->setObject(info);
    publish(update);
}

void StrategyManager::processStrategyTemplateGetEvent(const kiv::EventPtr& event) {
    KIV_CLOG("logic", info) << "get user strategytemplate !user =" << event->getUserId() << std::endl;
    StrategyInfoList list;
    list.strategies = getStrategyTemplateByUserId(event->getUserId());
    respond(event, Tavrin::ENO_SUCC, list);
}

// ---- handlers: strategies ----

void StrategyManager::processStrategyGetEvent(const kiv::EventPtr& event) {
    // Measures elapsed time for the log, covering the lookup, the JSON text and the sending of the
    // answer.
    const int64_t started = kiv::RZ_TimeProvider::getInstance()->nowMs();
    StrategyInfoList list;
    list.strategies = getStrategyInfoByUserId(event->getUserId(), std::string());
    KIV_CLOG("logic", debug) << "processStrategyGetEvent" << list.writeToJsonString() << std::endl;
    respond(event, Tavrin::ENO_SUCC, list);
    KIV_CLOG("logic", debug) << "get user strategy cost: " << kiv::RZ_TimeProvider::getInstance()->nowMs() - started << std::endl;
}

void StrategyManager::processStrategyGetbyStrategyIdEvent(const kiv::EventPtr& event) {
    KIV_CLOG("logic", info) << "get strategy info by ID" << event->getEName() << std::endl;
    const StrategyId& request = payloadOf<StrategyId>(event);
    StrategyInfo info;
    // An empty id is answered as a strategy that does not exist, without asking the keeper.
    int32_t code = request.id.empty() ? Tavrin::ENO_STRATEGY_NOT_EXISTS : getStrategyInfo(request.id, info);
    // The owner is known only from the loaded record, so the caller is checked after the lookup.
    // On a mismatch the code replaces the success and the record is not sent.
    if (code == Tavrin::ENO_SUCC && !isTrustedCaller(event, info.staticConf.userId)) {
        code = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    }
    if (code != Tavrin::ENO_SUCC) {
        respond(event, code);
        return;
    }
    respond(event, code, info);
}

void StrategyManager::processStrategyInstanceCreateEvent(const kiv::EventPtr& event) {
    const StrategyInstanceCreateReq& request = payloadOf<StrategyInstanceCreateReq>(event);
    KIV_CLOG("logic", debug) << "recv " << event->getEName() << request.writeToJsonString() << std::endl;
    // Copied, because creating the instance writes the id, template id, times and markets into it.
    StrategyInfo info = request.strategyInfo;
    const std::string& requester = event->getUserId();
    // An empty owner means the requester. A request from u1 without an owner creates for u1; one
    // that names u2 stands or falls with isTrustedCaller.
    if (info.staticConf.userId.empty()) info.staticConf.userId = requester;
    if (!isTrustedCaller(event, info.staticConf.userId)) {
        respond(event, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
        return;
    }
    const int32_t code = createStrategyInstanceByStrategyInfo(info.staticConf.userId, info, std::string());
    if (code != Tavrin::ENO_SUCC) {
        respond(event, code);
        return;
    }
    StrategyId created;
    // By now the creation has replaced the id that came with the request; that earlier id is kept
    // as the template id.
    created.id = info.staticConf.id;
    respond(event, code, created);
}

void StrategyManager::processStrategyDailySettlement(const kiv::EventPtr& event) {
    KIV_CLOG("logic", debug) << "DailySettlement, id: " << payloadOf<StrategyId>(event).id << std::endl;
    // Only a local publisher or a platform-service session settles every strategy of the resource.
    if (!isTrustedPublisher(event)) {
        respond(event, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
        return;
    }
    // The id in the payload goes to the log and does not narrow the settlement. The answer follows
    // the work, so an exception here reaches the requester as a failure.
    doDailySettlement();
    respond(event, Tavrin::ENO_SUCC);
}

// ---- instances ----

void StrategyManager::fillMarkets(StrategyInfo& info) const {
    StrategyStaticConf& conf = info.staticConf;
    // Markets given in the description win; they are derived only when the list is empty.
    if (!conf.markets.empty()) return;
    // A set, so that each market appears once and in sorted order: symbols traded in US, HK and US
    // give HK, US.
    std::set<std::string> markets;
    auto addMarketOf = [&markets](const std::string& symbol) {
        RefData ref;
        // A symbol without reference data adds no market and raises no error, so the list can
        // still be empty afterwards.
        if (RefDataManager::getInstance()->getRefData(symbol, ref) == 0) markets.insert(ref.tradeMarket);
    };
    for (const auto& instrument : conf.instruments) addMarketOf(instrument.symbol);
    for (const std::string& symbol : conf.instSet) addMarketOf(symbol);
    conf.markets.assign(markets.begin(), markets.end());
}

// When preparing fails nothing is started, but info has already been given its new id, so a caller
// should not reuse it as the original description.
int32_t StrategyManager::createStrategyInstanceByStrategyInfo(const std::string& userId, StrategyInfo& info,
                                                              const std::string& givenId) {
    const int32_t code = prepareStrategyInstance(info, givenId);
    return code != Tavrin::ENO_SUCC ? code : startPreparedInstance(userId, info);
}

int32_t StrategyManager::prepareStrategyInstance(StrategyInfo& info, const std::string& givenId) {
    StrategyStaticConf& conf = info.staticConf;
    // Must come before the id is replaced below. A description arriving with id T1 and given the
    // new id S9 ends with templateId T1 and id S9.
    conf.templateId = conf.id;
    IdGenEx* ids = IdGenEx::getInstance();
    // In run mode 3 the replay id is used and givenId is ignored; in other modes a new id is drawn
    // only when none was given.
    if (runMode() == 3) {
        conf.id = ids->nextReplayStrategyId();
    } else {
        conf.id = givenId.empty() ? ids->nextStrategyId() : givenId;
    }
    // The running part repeats the static part's id, so the two must be changed together.
    info.dynamicRun.id = conf.id;
    info.dynamicRun.updateTime = ResManager::getInstance()->getClock(getResName())->now();
    // Filled in before the check, so that the check sees the description as the strategy will get
    // it.
    fillMarkets(info);
    int32_t code = checkStrategyInfo(info);
    // The factory's own refusal of the description, asked here: an import changes the accounts
    // and positions between preparing and starting, and must not fail after that for this.
    if (code == Tavrin::ENO_SUCC && !isKnownStrategyType(conf.type)) code = Tavrin::ENO_STRATEGY_TYPE_NOT_SUPPORT;
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("check strategy info failed, eno = " << code << "|info = " << info.writeToJsonString());
    }
    return code;
}

int32_t StrategyManager::startPreparedInstance(const std::string& userId, StrategyInfo& info) {
    const StrategyStaticConf& conf = info.staticConf;
    // A refusal here returns before the description is added, published or associated with an
    // account.
    const int32_t code = initStrategy(info);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("start Strategy failed, eno = " << code);
        return code;
    }
    // For a description without autoStart the record is kept and announced here; with autoStart
    // this function does neither. The association below is made in both cases.
    if (!conf.autoStart) {
        addStrategyInfo(userId, info);
        kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_UPDATE, conf.id, conf.userId);
        update->setObject(info);
        publish(update);
    }
    associateStrategyWithAccount(info);
    return Tavrin::ENO_SUCC;
}

bool StrategyManager::resetAccountStrategy(const std::string& accountId) {
    KIV_CLOG("logic", info) << "reset account strategy, account id = " << accountId << std::endl;
    if (accountId.empty()) {
        ALGO_LOG_FAILURE("null account id ");
        return false;
    }
    StrategyStatus status;
    // Starts as true and is passed in to be cleared, so an account whose status lookup raises no
    // objection can be reset.
    status.canReset = true;
    getStrategyStatusbyAccountId(accountId, status);
    if (!status.canReset) return false;
    // The ids are collected before clearAccountStrategy runs, because both loops below still need
    // them.
    std::set<std::string> ids;
    getStrategyIdsByAccountId(accountId, ids);
    // Without strategies the server is not fetched and stays null; the loops that use it then have
    // nothing to go through.
    kiv::EventSubscription* server = ids.empty() ? nullptr : getRemoteSessionServer(getResName());
    for (const std::string& id : ids) {
        kiv::EventPtr request = kiv::createReqEvent(EN_STRATEGY_DEL_BY_ID_REQ, "", "", "");
        StrategyId payload;
        payload.id = id;
        request->setObject(payload);
        server->sendEvent(request);
    }
    // The run logs are deleted in a second pass, after the delete requests of all the strategies
    // have been sent.
    for (const std::string& id : ids) {
        kiv::EventPtr removal = kiv::createEvent(EN_RUN_LOG_MSG_DELETE, "", "");
        LogDeleteID payload;
        payload.strategyId = id;
        removal->setObject(payload);
        server->sendEvent(removal);
    }
    // Comes last, so an exception while sending leaves the account's entries in the keeper.
    clearAccountStrategy(accountId);
    return true;
}

}  // namespace algo
