/*
 * Each test runs the real account service of a freshly added resource record, while the strategy,
 * order, position and downstream managers beside it are replaced by doubles.
 * ResourceFixture::SetUp prepares logging and hashing once per process, adds the record, then
 * swaps in the doubles and keeps the record's own account manager for the test to drive. The
 * doubles write into one CallLog, so a test can check the order of calls across different
 * managers. Recorder does the same for events, and allLogText gives the written logs as one string
 * to search.
 */
#pragma once
// What the account tests share: a resource of its own per test with the account service of its
// record, the logs under a temporary root (so files can be scanned), recording doubles of the
// components the account reset and the trade-account update reach, and a recorder of events.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/start_logging.h"
#include "engine/account/password_hash.h"
#include "engine/account/user_account_manager.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/log_test_util.h"
#include "framework/log/local_roll_logger.h"
#include "framework/log/remote_time_logger.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/engine_fixture.h"

namespace account_test {

// Made on first use and shared by the tests of the process, so log files hold the lines of earlier
// tests too.
inline const kiv_test::TempDir& logRoot() {
    static kiv_test::TempDir dir;
    return dir;
}

// The static's initializer runs on the first call only; later calls do nothing. It has to come
// before the first password is hashed, or that hash would use the slower default count.
inline void setUpOnce() {
    static const bool once = [] {
        Tavrin::setup_logging(false, logRoot() / "alog", "debug");
        algo::setPasswordIterations(1000);  // the production count costs ~0.1 s a hash
        return true;
    }();
    (void)once;
}

// Every log file written so far, flushed, in one text.
inline std::string allLogText() {
    // Both loggers are flushed first, since lines still held in memory would be missing from the
    // files read below.
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
    std::string text;
    for (const char* category : {"logic", "error", "event"}) {
        // The directory must match the one given to setup_logging. For "error" the path ends in
        // alog/logs/Tavrin/logs.Tavrin_error_, then the day and ".log".
        const std::string path = logRoot() / "alog" + "/logs/Tavrin/logs.Tavrin_" + category + "_" +
                                 kiv_test::logFileDay() + ".log";
        // A category whose file does not exist adds nothing to the text.
        if (kiv_test::fileExists(path)) text += kiv_test::readFile(path);
    }
    return text;
}

inline std::string uniqueResName(const std::string& base) {
    static std::atomic<int> counter{0};
    // fetch_add returns the value before the increment, so the first name is res-acct-0 and the
    // next res-acct-1. The counter is shared by all bases.
    return base + "-" + std::to_string(counter.fetch_add(1));
}

// Calls of every double, in order, in one list.
class CallLog {
  public:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    // Hands over the calls and leaves the list empty, so a second take shows only what was called
    // after the first.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

  private:
    std::mutex lock;
    std::vector<std::string> calls;
};

class RecordingStrategies : public algo::StrategyManager {
  public:
    RecordingStrategies(const std::string& res, CallLog& log) : algo::StrategyManager(res), log(log) {}
    // Gives the same ids for any account, added to whatever the caller's set already holds.
    void getStrategyIdsByAccountId(const std::string& accountId, std::set<std::string>& out) override {
        log.add("strategyIds:" + accountId);
        out.insert(ids.begin(), ids.end());
    }
    // The call is recorded even when resetSucceeds is false, so a test can check what follows a
    // failed reset.
    bool resetAccountStrategy(const std::string& accountId) override {
        log.add("resetAccountStrategy:" + accountId);
        return resetSucceeds;
    }
    // Keeps a strategy of the user, as the strategy factory does.
    void keep(const std::string& strategyId, const std::string& userId) {
        // Goes into the base class's own store and leaves ids alone: getStrategyIdsByAccountId
        // does not report a strategy kept here.
        algo::StrategyInfo info;
        info.staticConf.id = strategyId;
        info.staticConf.userId = userId;
        addStrategyInfo(userId, info);
    }
    std::set<std::string> ids;
    bool resetSucceeds = true;
    CallLog& log;
};

class RecordingOrders : public algo::OrderManager {
  public:
    RecordingOrders(const std::string& res, CallLog& log) : algo::OrderManager(res), log(log) {}
    // Records the call without running the base class's reset; strategy s1 of u1 would read
    // "resetStrategyOrder:s1|u1".
    void resetStrategyOrder(const std::string& id, const std::string& user) override {
        log.add("resetStrategyOrder:" + id + "|" + user);
    }
    void resetAccountOrder(const std::string& id) override { log.add("resetAccountOrder:" + id); }
    CallLog& log;
};

class RecordingPositions : public algo::PositionManager {
  public:
    RecordingPositions(const std::string& res, CallLog& log) : algo::PositionManager(res), log(log) {}
    void clearAccountPosition(const std::string& id) override { log.add("clearAccountPosition:" + id); }
    CallLog& log;
};

class RecordingRouter : public algo::DownStreamManager {
  public:
    RecordingRouter(const std::string& res, CallLog& log) : algo::DownStreamManager(res), log(log) {}
    // The message is filled whatever loginCode is, so a result of 0 comes with text as well. Only
    // the user name is recorded, not the password.
    int32_t tryLogin(const algo::TradeAccount& account, std::string& message) override {
        log.add("tryLogin:" + account.userName);
        message = "login said no";
        return loginCode;
    }
    int32_t tryLogOut(const algo::TradeAccount& account, std::string& message) override {
        log.add("tryLogOut:" + account.userName);
        message = "logout said no";
        return logoutCode;
    }
    int32_t loginCode = 0;
    int32_t logoutCode = 0;
    CallLog& log;
};

// Keeps every event delivered to it (any thread).
class Recorder : public kiv::IEventListener {
  public:
    Recorder() : kiv::IEventListener("Recorder", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    // Returns at once with what has arrived so far, in order of delivery; it does not wait. The
    // list is a copy, so it can be walked while new events come in.
    std::vector<kiv::EventPtr> of(int32_t id) const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<kiv::EventPtr> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    std::vector<kiv::EventPtr> all() const {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }

  private:
    // Mutable because the const readers lock it too.
    mutable std::mutex lock;
    std::vector<kiv::EventPtr> events;
};

// The event must be non-null and carry an EVRsp, as answers do.
inline int32_t codeOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }

// A resource of its own: its record's account service, the doubles swapped into the record, its
// hub in single mode (every delivery on the publishing thread).
class ResourceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setUpOnce();
        engine_fixture::loadFixture();
        // A new name for each test lets every one create u1 again without meeting users left by an
        // earlier test.
        res = uniqueResName("res-acct");
        record = algo::ResManager::getInstance()->add(res);
        strategies = std::make_unique<RecordingStrategies>(res, calls);
        orders = std::make_unique<RecordingOrders>(res, calls);
        positions = std::make_unique<RecordingPositions>(res, calls);
        router = std::make_unique<RecordingRouter>(res, calls);
        // The record gets plain pointers; the fixture keeps ownership of the doubles.
        record->strategyManager = strategies.get();
        record->orderManager = orders.get();
        record->positionManager = positions.get();
        record->downStreamManager = router.get();
        accounts = record->userAccountManager;
        hub()->setSingleMode(true);
    }
    // Read from the record on each call, so it follows a test that puts another server there.
    // Single mode stays with the hub that was in place during SetUp.
    kiv::EventSubscription* hub() { return record->remoteSessionServer; }

    // A refused creation marks the test failed but does not stop it, and the returned pointer may
    // then be null.
    algo::UserWrapperPtr makeUser(const std::string& id, int32_t type = algo::UT_NORMAL,
                                  const std::string& password = "pw-secret-1") {
        algo::AccountCreateUser request;
        request.otherUserId = id;
        request.type = type;
        request.password = password;
        algo::UserWrapperPtr user;
        EXPECT_EQ(accounts->createUser(request, user), 0);
        return user;
    }
    // The account id joins user and market: makeAccount("u1", "CS", 1000) opens u1-CS with 1000 in
    // cash.
    algo::AccountWrapperPtr makeAccount(const std::string& user, const std::string& market = "CS", double cash = 1e6) {
        algo::AccountWrapperPtr account;
        EXPECT_EQ(accounts->createAccount(user, market, "CNY", cash, account), 0);
        return account;
    }

    algo::GlobalConfigGuard settings;
    std::string res;
    algo::ResContainer* record = nullptr;
    algo::UserAccountManager* accounts = nullptr;
    // Declared before the doubles, which hold references to it: members are destroyed in reverse
    // order, so the log outlives them.
    CallLog calls;
    // The record's pointers to them outlive the test; nothing uses the record afterwards.
    std::unique_ptr<RecordingStrategies> strategies;
    std::unique_ptr<RecordingOrders> orders;
    std::unique_ptr<RecordingPositions> positions;
    std::unique_ptr<RecordingRouter> router;
};

}  // namespace account_test
