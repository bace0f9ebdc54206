// The account keeper against the plain store its users would otherwise write: a std::shared_mutex
// over two levels of std::unordered_map (user, then account id) handing out a
// std::shared_ptr<algo::Account>. Both hold 1,000 users with 4 accounts each and look up the same
// ids in the same order: queryAccount (a shared handle) and withAccount (a write of one field under
// the lock) at 1 and 8 threads. Then request 117 to answer 118 through the account service on a
// hub that delivers on the publishing thread, against the event core's bare request and response
// of the same payloads (a listener that answers with the same account record).
//
//   build/bench/bench_account --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/account/password_hash.h"
#include "engine/account/user_account_manager.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

constexpr int kUsers = 1000;
const char* const kMarkets[] = {"CS", "CF", "HK", "SJ"};

std::vector<std::string> accountIds() {
    std::vector<std::string> ids;
    for (int u = 0; u < kUsers; ++u) {
        for (const char* market : kMarkets) ids.push_back("u" + std::to_string(u) + "-" + market);
    }
    // A fixed stride through the ids, so neither side reads them in storage order.
    std::vector<std::string> order;
    for (size_t i = 0, at = 0; i < ids.size(); ++i, at = (at + 1237) % ids.size()) order.push_back(ids[at]);
    return order;
}

const std::vector<std::string>& ids() {
    static const std::vector<std::string> all = accountIds();
    return all;
}

// The baseline: what a component would write without the keeper.
class PlainStore {
  public:
    PlainStore() {
        for (const std::string& id : ids()) {
            auto account = std::make_shared<algo::Account>();
            account->id = id;
            users[algo::UserAccountKeeper::accountIdToUserId(id)][id] = account;
        }
    }
    std::shared_ptr<algo::Account> find(const std::string& accountId) const {
        std::shared_lock<std::shared_mutex> guard(lock);
        auto user = users.find(algo::UserAccountKeeper::accountIdToUserId(accountId));
        if (user == users.end()) return nullptr;
        auto account = user->second.find(accountId);
        return account == user->second.end() ? nullptr : account->second;
    }
    template <typename Fn>
    bool with(const std::string& accountId, Fn fn) {
        std::unique_lock<std::shared_mutex> guard(lock);
        auto user = users.find(algo::UserAccountKeeper::accountIdToUserId(accountId));
        if (user == users.end()) return false;
        auto account = user->second.find(accountId);
        if (account == user->second.end()) return false;
        fn(*account->second);
        return true;
    }

  private:
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<algo::Account>>> users;
};

PlainStore& plain() {
    static PlainStore* store = new PlainStore;
    return *store;
}

algo::ResContainer* resource() {
    static algo::ResContainer* record = [] {
        algo::registerCatalogueEvents();
        algo::setPasswordIterations(1);
        algo::ResContainer* made = algo::ResManager::getInstance()->add("bench-accounts");
        made->remoteSessionServer->setSingleMode(true);
        algo::UserAccountManager* accounts = made->userAccountManager;
        for (int u = 0; u < kUsers; ++u) {
            algo::AccountCreateUser request;
            request.otherUserId = "u" + std::to_string(u);
            algo::UserWrapperPtr user;
            accounts->createUser(request, user);
            for (const char* market : kMarkets) {
                algo::AccountWrapperPtr account;
                accounts->createAccount(request.otherUserId, market, "CNY", 1e6, account);
            }
        }
        accounts->init();
        return made;
    }();
    return record;
}

void BM_Keeper_QueryAccount(benchmark::State& state) {
    algo::UserAccountManager* accounts = resource()->userAccountManager;
    const auto& all = ids();
    size_t at = static_cast<size_t>(state.thread_index()) * 97;
    algo::AccountWrapperPtr out;
    for (auto _ : state) {
        accounts->queryAccount(all[at], out);
        benchmark::DoNotOptimize(out);
        at = at + 1 == all.size() ? 0 : at + 1;
    }
}
BENCHMARK(BM_Keeper_QueryAccount)->Threads(1)->Threads(8)->UseRealTime();

void BM_Plain_QueryAccount(benchmark::State& state) {
    PlainStore& store = plain();
    const auto& all = ids();
    size_t at = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        auto out = store.find(all[at]);
        benchmark::DoNotOptimize(out);
        at = at + 1 == all.size() ? 0 : at + 1;
    }
}
BENCHMARK(BM_Plain_QueryAccount)->Threads(1)->Threads(8)->UseRealTime();

void BM_Keeper_WithAccount(benchmark::State& state) {
    algo::UserAccountManager* accounts = resource()->userAccountManager;
    const auto& all = ids();
    size_t at = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        accounts->withAccount(all[at], [](algo::Account& a) { a.margin += 1; });
        at = at + 1 == all.size() ? 0 : at + 1;
    }
}
BENCHMARK(BM_Keeper_WithAccount)->Threads(1)->Threads(8)->UseRealTime();

void BM_Plain_WithAccount(benchmark::State& state) {
    PlainStore& store = plain();
    const auto& all = ids();
    size_t at = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        store.with(all[at], [](algo::Account& a) { a.margin += 1; });
        at = at + 1 == all.size() ? 0 : at + 1;
    }
}
BENCHMARK(BM_Plain_WithAccount)->Threads(1)->Threads(8)->UseRealTime();

// Counts the answers it gets.
class Counter : public kiv::IEventListener {
  public:
    Counter() : kiv::IEventListener("BenchCounter", false) {}
    void onEvent(const kiv::EventPtr&) override { ++count; }
    int64_t count = 0;
};

// The bare request and response: answers 117 with 118 carrying a copy of a kept record.
class BareResponder : public kiv::IEventListener {
  public:
    explicit BareResponder(kiv::EventSubscription* hub) : kiv::IEventListener("BenchResponder", false), hub(hub) {
        account.id = "u1-CS";
        account.userId = "u1";
        account.cash = 1e6;
    }
    void onEvent(const kiv::EventPtr& request) override {
        (void)request->getObject<algo::AccountBaseInfo>();
        kiv::EventPtr answer = kiv::createRspEvent(algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, request, 0);
        answer->setObject(account);
        hub->sendLocalAndRemoteEvent(answer);
    }
    kiv::EventSubscription* hub;
    algo::Account account;
};

void runQueries(benchmark::State& state, kiv::EventSubscription* hub) {
    kiv::RZ_AutoPtr<Counter> counter(new Counter);
    hub->subscribe(kiv::IEventListenerPtr(counter.get()), algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, "", 0, "");
    algo::AccountBaseInfo query;
    query.accountId = "u1-CS";
    for (auto _ : state) {
        kiv::EventPtr request = kiv::createReqEvent(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, "", "u1", "");
        request->setObject(query);
        hub->sendEvent(request);
    }
    hub->unsubscribe(kiv::IEventListenerPtr(counter.get()), algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, "", 0, "");
    if (counter->count != state.iterations()) state.SkipWithError("an answer went missing");
}

// The service writes its request lines (info) as the log's level admits them: at the default
// level, and with "logic" at error, as a quiet deployment runs.
void BM_Service_QueryAccountRequest(benchmark::State& state) {
    auto& logic = KIV_CATEGORY_SITE("logic").logger();
    const int32_t level = logic.getLevel();
    if (state.range(0) == 0) logic.setLevel(kiv::kLogError);
    runQueries(state, resource()->remoteSessionServer);
    logic.setLevel(level);
}
BENCHMARK(BM_Service_QueryAccountRequest)->Arg(0)->Arg(1)->ArgName("logInfo");

void BM_Bare_QueryAccountRequest(benchmark::State& state) {
    static kiv::RemoteSessionServer* hub = [] {
        resource();
        auto* made = new kiv::RemoteSessionServer("bench-bare");
        made->setSingleMode(true);
        static kiv::RZ_AutoPtr<BareResponder> responder(new BareResponder(made));
        made->subscribe(kiv::IEventListenerPtr(responder.get()), algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, "", 0, "");
        return made;
    }();
    runQueries(state, hub);
}
BENCHMARK(BM_Bare_QueryAccountRequest);

}  // namespace
