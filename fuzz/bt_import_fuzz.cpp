// Bytes as a back-test result snapshot imported through the strategy manager's 675 handler on a
// single-mode hub. The first byte picks the form: 0 the rest is binBuf as it stands (an LZ4
// block), 1 the rest LZ4-compressed into binBuf (an encoded snapshot), 2 the same in binBytes,
// 3 the rest as binBytes as it stands. Invariants: exactly one 676 per request, and nothing is
// published (2070, 223, 240) or rebuilt unless the answer is 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "framework/util/compress_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/idle_execution_manager.h"

namespace {

// Sends snapshot bytes to one StrategyManager as import requests and checks what the hub delivers
// in return. The World is built on the first input and reused: FuzzAccounts answers the account
// lookups and counts rebuilds, while Watch counts answers and publications. In single mode the
// handler and Watch have run by the time sendEvent returns, so the counters can be read at once.
// The manager keeps its state between inputs, so each one resets Watch before sending and takes
// down any instance it created.
constexpr int64_t kNowMs = 1609725600000;
const char* const kResName = "fuzz-bt-import";
const char* const kUser = "fz";

// Every user has an account on every market; rebuilt accounts are counted.
class FuzzAccounts : public algo::UserAccountManager {
  public:
    using algo::UserAccountManager::UserAccountManager;
    // The market comes from the reference data that world() loads, so a symbol other than those
    // two gives the lookup's error code and no account. For user fz, 600000.CS gives fz-CS.
    int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out) override {
        algo::RefData refData;
        const int32_t code = algo::RefDataManager::getInstance()->getRefData(symbol, refData);
        return code != Tavrin::ENO_SUCC ? code : toAccountIdByMarket(refData.marketName, userId, out);
    }
    int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out) override {
        // forget() builds the same user-market string to clear an account, so the two must change
        // together.
        out = userId + "-" + market;
        return Tavrin::ENO_SUCC;
    }
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        // A new wrapper is made for each call, so no balance change carries over to a later
        // lookup. The owner is kUser whatever the account id says.
        out = algo::AccountWrapper::create(kUser, accountId, "", "CNY", 1000000, kNowMs);
        return Tavrin::ENO_SUCC;
    }
    std::vector<algo::Account> getAccountsByUser(const std::string& userId) override {
        algo::Account account;
        account.userId = userId;
        account.id = userId + "-CS";
        return {account};
    }
    int32_t rebuildAccount(const algo::Account&) override {
        // Nothing is rebuilt; the count alone shows that the import got this far, and 0 lets it go
        // on.
        ++rebuilt;
        return 0;
    }
    int64_t rebuilt = 0;
};


// Counts answers and publications, on the publishing thread (single mode).
class Watch : public kiv::IEventListener {
  public:
    Watch() : kiv::IEventListener("Watch", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        if (event->getEName() == algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_RSP) {
            ++answers;
            lastCode = event->getObject<kiv::EVRsp>().ret;
            // The id is read only from a successful answer, so a non-empty value means there is an
            // instance to take down.
            if (lastCode == 0) created = event->getObject<algo::StrategyId>().id;
        } else {
            // Whatever is not the answer counts as a publication, so the ids subscribed in world()
            // decide what this number covers.
            ++published;
        }
    }
    int answers = 0;
    int published = 0;
    int32_t lastCode = -1;
    std::string created;
};

// Plain pointers into objects that stay for the whole process; World frees none of them.
struct World {
    algo::StrategyManager* manager = nullptr;
    FuzzAccounts* accounts = nullptr;
    Watch* watch = nullptr;
    kiv::EventSubscription* hub = nullptr;
};

World& world() {
    // The static initializer runs this setup once, on the first input, and later calls return the
    // same World.
    static World made = [] {
        std::vector<algo::RefData> refDatas;
        for (const char* symbol : {"600000.CS", "RB2103.CF"}) {
            algo::RefData refData;
            refData.symbol = symbol;
            // The market is the part after the dot: in RB2103.CF the dot is at index 6, so
            // substr(7) gives CF.
            refData.marketName = std::string(symbol).substr(std::string(symbol).find('.') + 1);
            refData.tradeMarket = refData.marketName;
            refDatas.push_back(refData);
        }
        algo::RefDataManager::getInstance()->setRefData(refDatas);
        algo::GlobalConfig::getInstance()->setRunMode(2);
        engine_fixture::installIdleExecutionManager();
        algo::ResContainer* record = algo::ResManager::getInstance()->add(kResName);
        World w;
        delete record->userAccountManager;  // replaced before any use
        w.accounts = new FuzzAccounts(kResName);
        record->userAccountManager = w.accounts;
        // The leak checker is told to pass over this object, which stays in use until the process
        // exits and is not freed here.
        __lsan_ignore_object(w.accounts);
        // Simulated time set to a fixed value keeps the result for an input from depending on when
        // it runs.
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(kNowMs);
        w.hub = algo::getRemoteSessionServer(kResName);
        // Single mode has to be on before the first request; otherwise the counters could be read
        // before the handler had run.
        w.hub->setSingleMode(true);
        // By this point the record already holds FuzzAccounts, the set clock and the single-mode
        // hub, so the new manager is built and initialized with all of them in place.
        delete record->strategyManager;
        w.manager = new algo::StrategyManager(kResName);
        record->strategyManager = w.manager;
        __lsan_ignore_object(w.manager);
        if (!w.manager->init()) std::abort();
        w.watch = new Watch();
        kiv::IEventListenerPtr watch(w.watch);
        for (int32_t id : {algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_RSP, algo::EN_ACCOUNT_INSERT_SETTLE_DATA,
                           algo::EN_POSITION_REBUILD_POSITION_REQ, algo::EN_REBUILD_HISTORY_ORDER_REQ}) {
            w.hub->subscribe(watch, id, "", 0, "");
        }
        return w;
    }();
    return made;
}

// A created instance is taken down again, so that the next input starts from a terminated user.
void forget(World& w, const std::string& strategyId) {
    // Every container is asked to remove the id, so there is no need to know which one took the
    // instance. The loop below then clears the user's account on each configured market.
    for (algo::IStrategyContainer* container : w.manager->getContainers()) container->removeStrategy(strategyId);
    for (const std::string& market : algo::GlobalConfig::getInstance()->getMarkets()) {
        w.manager->clearAccountStrategy(std::string(kUser) + "-" + market);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Both sets of event types are registered before any input, ahead of the first request created
    // by id.
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    algo::BackTestResultSnapBin bin;
    bin.backTestId = "fuzz";
    std::string packed;
    switch (data[0] % 4) {
        case 0:
            bin.binBuf = rest;
            break;
        case 1:
            // If compression fails there is no request to judge, so the input is dropped.
            if (!kiv::CompressUtil::compress(kiv::CompressUtil::kLz4, rest.data(), rest.size(), bin.binBuf)) return 0;
            break;
        case 2:
            // The compressor writes to a string while binBytes takes a range, hence the detour
            // through packed. Each form fills just one of the two fields.
            if (!kiv::CompressUtil::compress(kiv::CompressUtil::kLz4, rest.data(), rest.size(), packed)) return 0;
            bin.binBytes.assign(packed.begin(), packed.end());
            break;
        default:
            bin.binBytes.assign(rest.begin(), rest.end());
            break;
    }
    // Resetting here, not after the last send, also discards anything published while the previous
    // instance was being taken down.
    w.watch->answers = 0;
    w.watch->published = 0;
    w.watch->created.clear();
    // The rebuild count runs on across inputs, so it is compared with its value before the request
    // and not with 0.
    const int64_t rebuiltBefore = w.accounts->rebuilt;
    kiv::EventPtr request = kiv::createReqEvent(algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_REQ, "", kUser, "");
    request->setObject(bin);
    w.hub->sendEvent(request);
    // Zero means the request went unanswered, two that it was answered twice. Once this holds,
    // lastCode, which is not reset, belongs to this request.
    if (w.watch->answers != 1) std::abort();
    // A creation failure after the checks is the one answer that follows changes.
    const bool lateFailure = w.watch->lastCode == Tavrin::ENO_STRATEGY_CREATE_FAIL;
    // A refusal must leave both counts alone: with a code other than these two, one publication,
    // or a rebuild count going from 5 to 6, aborts. After 0 or a late failure neither count is
    // checked.
    if (w.watch->lastCode != 0 && !lateFailure && (w.watch->published != 0 || w.accounts->rebuilt != rebuiltBefore)) {
        std::abort();
    }
    if (!w.watch->created.empty()) forget(w, w.watch->created);
    return 0;
}
