/*
 * Keeps the strategy instances of a resource in tables by strategy, user and account, and drives
 * the running ones mainly through events. A new instance goes from getIdleContainer and
 * isStrategyIdInUse to the factory and then to applyAutoStart; its description enters the tables
 * separately, through updateStrategyInfo and associateStrategyWithAccount. Work on an account
 * starts from _mAccount2StrategyIds and looks up each description from there. Methods that send
 * events first copy what they need under _lock and let it go.
 */
#include "engine/strategy/strategy_keeper.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_factory.h"
#include "framework/event/async_event_thread.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"

namespace algo {
namespace {

// Runs a task once, on the channel the listener is delivered on.
class ChannelTask : public kiv::IEventListener {
  public:
    explicit ChannelTask(std::function<void()> task) : kiv::IEventListener("StrategyKeeperTask", false), task(std::move(task)) {}
    void onEvent(const kiv::EventPtr&) override { task(); }

  private:
    std::function<void()> task;
};

// Ids come out in ascending order: {"a", "b"} gives "a|b", and an empty set gives an empty text.
std::string joined(const std::set<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : "|") + id;
    return out;
}

// Zero is caught before the clamp, which would turn it into 1. So 0 gives 3, -5 gives 1 and 100
// gives 64.
int32_t clampedContainerCount(int32_t count) {
    if (count == 0) return StrategyKeeper::kDefaultContainerCount;
    return std::clamp(count, 1, StrategyKeeper::kMaxContainerCount);
}

}  // namespace

StrategyKeeper::StrategyKeeper(const std::string& resName) : ResInterface(resName) {}

StrategyKeeper::~StrategyKeeper() = default;

// ---- containers ----

void StrategyKeeper::initContainer(int32_t count) {
    // Meant to run once, before the first initStrategy: without containers getIdleContainer
    // returns null and no strategy can be created, and each call numbers its ids from 0 again.
    kiv::RZ_RWLock::WLock guard(_lock);
    _containerCount = clampedContainerCount(count);
    KIV_CLOG("logic", info) << " initContainer _containerCount=" << _containerCount << std::endl;
    for (int32_t i = 0; i < _containerCount; ++i) {
        const std::string id = "et_container_" + std::to_string(i);
        auto* container = new StrategyContainer(id, getResName());
        container->init();
        _vContainers.push_back(container);
        KIV_CLOG("logic", info) << " container init! id =" << id << std::endl;
    }
}

IStrategyContainer* StrategyKeeper::getIdleContainer() const {
    kiv::RZ_RWLock::RLock guard(_lock);
    IStrategyContainer* idle = nullptr;
    int32_t fewest = 0;
    for (IStrategyContainer* container : _vContainers) {
        const int32_t count = container->getStrategyCount();
        // The null test lets the first container set the starting count. With counts 2, 1, 1 the
        // second container wins, since the strict comparison keeps the third from replacing it.
        if (idle == nullptr || count < fewest) {
            idle = container;
            fewest = count;
        }
    }
    return idle;
}

std::vector<IStrategyContainer*> StrategyKeeper::getContainers() const {
    kiv::RZ_RWLock::RLock guard(_lock);
    return _vContainers;
}

// ---- instances ----

bool StrategyKeeper::isStrategyIdInUse(const std::string& strategyId) const {
    std::vector<IStrategyContainer*> containers;
    {
        kiv::RZ_RWLock::RLock guard(_lock);
        // Both places have to be searched: initStrategy lists a strategy in its container before
        // addStrategyInfo records the description, so a new id may be known to the container
        // alone.
        if (_mStrategyInfos.count(strategyId) != 0) return true;
        containers = _vContainers;
    }
    for (IStrategyContainer* container : containers) {
        if (container->getStrategyIds().count(strategyId) != 0) return true;
    }
    return false;
}

// Nothing is written to the description tables here. Until addStrategyInfo runs, getStrategyInfo
// answers ENO_STRATEGY_NOT_EXISTS for the id, even if the strategy has already been started.
int32_t StrategyKeeper::initStrategy(const StrategyInfo& info) {
    const StrategyStaticConf& conf = info.staticConf;
    IStrategyContainer* container = getIdleContainer();
    if (container == nullptr) {
        ALGO_LOG_FAILURE(conf.id << "|start strategy failed, no strategy container!info=" << conf.writeToJsonString());
        return Tavrin::ENO_STRATEGY_CREATE_FAIL;
    }
    if (isStrategyIdInUse(conf.id)) {
        ALGO_LOG_FAILURE(conf.id << "|start strategy failed, strategy id in use!info=" << conf.writeToJsonString());
        return Tavrin::ENO_STRATEGY_CREATE_FAIL;
    }
    int32_t eno = Tavrin::ENO_FAIL;
    Strategy* strategy = StrategyFactory::createStrategy(info, container, eno);
    if (strategy == nullptr) {
        ALGO_LOG_FAILURE(conf.id << "|start strategy failed!info=" << conf.writeToJsonString());
        return eno;
    }
    applyAutoStart(container, conf);
    return eno;
}

// The strategy runs on its container's channel from the moment it is listed: the start or stop
// decision goes there too, after whatever the strategy is already handling.
void StrategyKeeper::applyAutoStart(IStrategyContainer* container, const StrategyStaticConf& conf) {
    // conf is captured by value because the task may run after initStrategy has returned and the
    // caller's info is gone. The container pointer can be kept, since containers are not destroyed
    // while the process runs.
    auto decide = [container, conf]() {
        const auto listed = container->getStrategyIds();
        // The strategy is looked up by id when the task runs, not captured as a pointer, because
        // it may have left the container in the meantime; then there is nothing to decide.
        const auto found = listed.find(conf.id);
        if (found == listed.end()) return;
        Strategy* strategy = found->second;
        const int32_t state = strategy->getState();
        if (conf.autoStart && (state == SS_STOPPED || state == SS_RUNNING)) {
            strategy->start();
            KIV_CLOG("logic", info) << conf.id << "|strategy real start!info=" << conf.writeToJsonString() << std::endl;
            return;
        }
        // Only a running strategy is stopped. With autoStart set and a state other than stopped or
        // running, neither branch acts and just the log line below is written.
        if (!conf.autoStart && state == SS_RUNNING) strategy->changeState(SS_STOPPED);
        KIV_CLOG("logic", info) << conf.id << "|strategy is not auto start or error !|info=" << conf.writeToJsonString()
                                << std::endl;
    };
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    // In single mode the decision runs at once on the calling thread, before initStrategy returns.
    if (server->isSingleMode()) {
        decide();
        return;
    }
    kiv::IEventListenerPtr task(new ChannelTask(decide));
    // The handler is chosen by container id, which puts the task on the same channel as the
    // strategy's own events. The event is only a carrier: ChannelTask ignores it, so its
    // settlement id triggers no settlement here.
    server->getThreadHandler(container->getContainerId())
        ->push(kiv::createEvent(EN_STRATEGY_DAILY_SETTLEMENT, conf.id, ""), task);
}

// Adding and updating are the same operation, so an id already kept is replaced, and an override
// of updateStrategyInfo takes effect for both.
void StrategyKeeper::addStrategyInfo(const std::string& userId, const StrategyInfo& info) {
    updateStrategyInfo(userId, info);
}

void StrategyKeeper::updateStrategyInfo(const std::string& userId, const StrategyInfo& info) {
    kiv::RZ_RWLock::WLock guard(_lock);
    _mStrategyInfos[info.staticConf.id] = info;
    // The index uses the userId argument, while getStrategyUserId reads the user from the
    // description. Callers must pass the same user in both, or the two lookups disagree.
    _mUser2StrategyIds[userId].insert(info.staticConf.id);
}

int32_t StrategyKeeper::getStrategyInfo(const std::string& strategyId, StrategyInfo& out) const {
    kiv::RZ_RWLock::RLock guard(_lock);
    const auto found = _mStrategyInfos.find(strategyId);
    if (found == _mStrategyInfos.end()) return Tavrin::ENO_STRATEGY_NOT_EXISTS;
    out = found->second;
    return Tavrin::ENO_SUCC;
}

bool StrategyKeeper::getStrategyUserId(const std::string& strategyId, std::string& userId) const {
    kiv::RZ_RWLock::RLock guard(_lock);
    const auto found = _mStrategyInfos.find(strategyId);
    if (found == _mStrategyInfos.end()) return false;
    userId = found->second.staticConf.userId;
    return true;
}

std::vector<StrategyInfo> StrategyKeeper::getStrategyInfoByUserId(const std::string& userId,
                                                                  const std::string& templateId) const {
    std::vector<StrategyInfo> out;
    kiv::RZ_RWLock::RLock guard(_lock);
    const auto user = _mUser2StrategyIds.find(userId);
    if (user == _mUser2StrategyIds.end()) {
        KIV_CLOG("logic", info) << "user:" << userId << " has no strategy info!!!!" << std::endl;
        return out;
    }
    KIV_CLOG("logic", info) << "test######## ids:" << user->second.size() << joined(user->second) << std::endl;
    for (const std::string& id : user->second) {
        const auto found = _mStrategyInfos.find(id);
        // An id whose description is no longer kept is skipped, so the result may be shorter than
        // the user's set.
        if (found == _mStrategyInfos.end()) continue;
        if (templateId.empty() || found->second.staticConf.templateId == templateId) out.push_back(found->second);
    }
    return out;
}

// ---- accounts ----

void StrategyKeeper::associateStrategyWithAccount(const StrategyInfo& info) {
    const StrategyStaticConf& conf = info.staticConf;
    if (conf.markets.empty() || conf.id.empty()) {
        ALGO_LOG_FAILURE(conf.id << "|no market focused! or strategy id is null");
        return;
    }
    // The account ids are built before the lock is taken, to hold it briefly. User "u1" with
    // markets "HK" and "US" links the strategy to "u1-HK" and "u1-US". Links are only added: a
    // later call with fewer markets leaves the earlier ones in place.
    std::set<std::string> accountIds;
    for (const std::string& market : conf.markets) accountIds.insert(conf.userId + "-" + market);
    kiv::RZ_RWLock::WLock guard(_lock);
    for (const std::string& accountId : accountIds) _mAccount2StrategyIds[accountId].insert(conf.id);
}

void StrategyKeeper::getStrategyIdsByAccountId(const std::string& accountId, std::set<std::string>& out) {
    kiv::RZ_RWLock::RLock guard(_lock);
    const auto found = _mAccount2StrategyIds.find(accountId);
    // The assignment replaces whatever out held; it does not merge.
    if (found != _mAccount2StrategyIds.end()) out = found->second;
}

void StrategyKeeper::clearAccountStrategy(const std::string& accountId) {
    KIV_CLOG("logic", info) << "clear account strategy data, account id = " << accountId << std::endl;
    std::set<std::string> ids;
    // This call takes the read lock itself, so it has to finish before the write lock below is
    // taken: _lock is not re-entrant.
    getStrategyIdsByAccountId(accountId, ids);
    if (ids.empty()) {
        KIV_CLOG("logic", info) << "no strategy for account: " << accountId << std::endl;
        return;
    }
    const std::string userId = UserAccountKeeper::getUserIdByAccountId(accountId);
    // Leaving here, before the first erase, keeps the three tables as they were.
    if (userId.empty()) {
        ALGO_LOG_FAILURE("account id to user id fail. account id = " << accountId);
        return;
    }
    kiv::RZ_RWLock::WLock guard(_lock);
    // Only the tables change; strategies listed in containers are not touched. The description
    // goes even if the strategy is also linked to another account, whose set still names the id;
    // lookups through that account then skip it.
    for (const std::string& id : ids) _mStrategyInfos.erase(id);
    const auto user = _mUser2StrategyIds.find(userId);
    if (user != _mUser2StrategyIds.end()) {
        KIV_CLOG("logic", info) << "clear user strategy belong to account id: user = " << userId
                                << "|account id = " << accountId << std::endl;
        for (const std::string& id : ids) user->second.erase(id);
    }
    _mAccount2StrategyIds.erase(accountId);
}

void StrategyKeeper::getStrategyStatusbyAccountId(const std::string& accountId, StrategyStatus& status) {
    std::set<std::string> ids;
    {
        kiv::RZ_RWLock::RLock guard(_lock);
        const auto found = _mAccount2StrategyIds.find(accountId);
        // status stays as the caller set it, here and also below when none of the ids has a
        // description.
        if (found == _mAccount2StrategyIds.end()) return;
        ids = found->second;
    }
    KIV_CLOG("logic", info) << "getStrategyStatusbyAccountId succ, strategyID size = " << ids.size() << std::endl;
    // Descriptions are copied so that the loop below runs without the lock, and a handler reached
    // by sendEvent can call the keeper and lock it.
    std::vector<StrategyInfo> infos;
    {
        kiv::RZ_RWLock::RLock guard(_lock);
        for (const std::string& id : ids) {
            const auto found = _mStrategyInfos.find(id);
            if (found != _mStrategyInfos.end()) {
                infos.push_back(found->second);
            } else {
                ALGO_LOG_FAILURE("strategy id: " << id << " have no strategy info!");
            }
        }
    }
    if (infos.empty()) return;
    for (const StrategyInfo& info : infos) {
        if (info.dynamicRun.state == SS_TERMINATED) continue;
        // In run mode 3 the first strategy not yet terminated settles the answer, and no request
        // is sent.
        if (runMode() == 3) {
            status.canReset = false;
            return;
        }
        const std::string& id = info.staticConf.id;
        kiv::EventPtr request = kiv::createReqEvent(EN_STRATEGY_TERMINATE_REQ, id, "", "");
        StrategyId payload;
        payload.id = id;
        payload.forceTerminate = true;
        request->setObject(payload);
        getRemoteSessionServer(getResName())->sendEvent(request);
        KIV_CLOG("logic", info) << "EN_STRATEGY_TERMINATE_REQ succ, strategyID = " << id << std::endl;
    }
    // Reached when each strategy was terminated already or has been sent a request. No reply is
    // read, so true does not mean that the strategies have ended.
    status.canReset = true;
}

void StrategyKeeper::doDailySettlement() {
    // The ids of all containers are gathered before the first event goes out, so a handler that
    // adds or removes strategies cannot disturb the walk over the lists.
    std::vector<std::string> ids;
    for (IStrategyContainer* container : getContainers()) {
        for (const auto& listed : container->getStrategyIds()) ids.push_back(listed.first);
    }
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    for (const std::string& id : ids) {
        KIV_CLOG("logic", info) << "doDailySettlement, id = " << id << std::endl;
        server->sendEvent(kiv::createEvent(EN_STRATEGY_DAILY_SETTLEMENT, id, ""));
    }
}

}  // namespace algo
