/*
 * Drives a strategy through events and shows what it did in return. A test lists a strategy with
 * add(), sends it events made by the free builder functions through publish(), and then reads
 * three recorders: manager for calls on the execution manager, keeper for reports to the strategy
 * manager, and recorder for replies seen on the hub. The recorders lock in their callbacks and
 * query methods, but public fields such as calls, instructions and lastInfo are read without the
 * lock, so look at those only when no other thread is still recording.
 */
#pragma once
// What the strategy-object and container tests share: a recording execution manager, a
// recorder of published events, and a resource whose hub runs in single mode with a synchronous
// container, on which a strategy of user u1 is made in one line.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "books_test_util.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/res/global_config.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_listener.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace strategy_test {

// Records every call; isInError and the executePositionInstructions result are settable.
class RecordingExecutionManager : public algo::IExecutionManager {
  public:
    // The optional list receives the same entries as calls, so several managers can write one
    // common sequence. It is not owned and must outlive this object. Each manager locks only its
    // own mutex, so managers that share a list must record from one thread.
    explicit RecordingExecutionManager(std::vector<std::string>* calls = nullptr) : shared(calls) {}

    void init(algo::Strategy*, int32_t, int32_t) override { record("init"); }
    void initSymbols(const std::vector<std::string>&) override { record("initSymbols"); }
    void removeSymbols(const std::vector<std::string>&) override { record("removeSymbols"); }
    void notifyCachedSymbol(const std::string& symbol) override { record("notifyCachedSymbol:" + symbol); }
    void checkOrder() override { record("checkOrder"); }
    // The error state is derived from errorMsg: a test sets a text to be in error and empties it
    // to recover. reset() is only recorded and leaves the text in place.
    bool isInError() override { return !errorMsg.empty(); }
    std::string getErrorMessage() override { return errorMsg; }
    void reset() override { record("reset"); }
    // Execution type 2 for order A7 without a fill is recorded as "onOrder:2:A7:-"; with a fill
    // the last part is "x". The order is dereferenced, so it must not be null.
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution) override {
        record("onOrder:" + std::to_string(execType) + ":" + order->order.baseOrder.id + ":" + (execution ? "x" : "-"));
    }
    int32_t executePositionInstructions(const std::vector<algo::PositionInstruction>& list) override {
        record("executePositionInstructions:" + std::to_string(list.size()));
        // Only the latest list is kept; of earlier ones just the size remains, in calls.
        instructions = list;
        return 0;
    }
    void executePositionPercentInstruction(const algo::PositionPercentInstruction&) override { record("percent"); }
    void excuteOrderQtyInstruction(const algo::OrderQtyInstruction&) override { record("qty"); }
    void excuteValueInstruction(const algo::OrderValueInstruction&) override { record("value"); }
    void excuteNakedOrder(const algo::OrderQtyInstruction&) override { record("naked"); }
    void executeOrderCancelInstruction(const algo::OrderCancelInstruction&) override { record("cancel"); }
    double getQtybyValue(const std::string&, double, double) override { return 0; }
    int32_t forceSettleSymbolPosition(const std::string& symbol, int32_t side, double price,
                                      const std::string& remark) override {
        // A stream prints the price in its short form, so 10.5 stays "10.5", where std::to_string
        // would give "10.500000". Expected strings in tests depend on this.
        std::ostringstream call;
        call << "forceSettle:" << symbol << ":" << side << ":" << price << ":" << remark;
        record(call.str());
        return 0;
    }

    // A tally kept as calls are recorded: a waiter polling it from another thread holds the lock
    // only for a look-up, so the strategy's thread is not starved of it.
    int count(const std::string& call) const {
        std::lock_guard<std::mutex> guard(lock);
        // The whole entry must match, arguments included: count("onOrder") does not find
        // "onOrder:2:A7:-".
        const auto found = tally.find(call);
        return found == tally.end() ? 0 : found->second;
    }

    std::vector<std::string> calls;
    std::vector<algo::PositionInstruction> instructions;
    std::string errorMsg;

  private:
    // The list and the tally change under one lock, so count() always agrees with the entries in
    // calls.
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        ++tally[call];
        if (shared) shared->push_back(call);
    }
    mutable std::mutex lock;
    std::map<std::string, int> tally;  // lock
    std::vector<std::string>* shared;
};

// The resource's strategy manager as the strategies see it: counts what they tell it.
class RecordingStrategyManager : public algo::StrategyManager {
  public:
    using algo::StrategyManager::StrategyManager;
    // The report stops here and is not forwarded to the base class. User and info are overwritten
    // together with the count, so they belong to the latest update.
    void updateStrategyInfo(const std::string& userId, const algo::StrategyInfo& info) override {
        std::lock_guard<std::mutex> guard(lock);
        ++updates;
        lastUser = userId;
        lastInfo = info;
    }
    void associateStrategyWithAccount(const algo::StrategyInfo&) override {
        std::lock_guard<std::mutex> guard(lock);
        ++associations;
    }
    int updateCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return updates;
    }
    int associationCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return associations;
    }

    std::string lastUser;
    algo::StrategyInfo lastInfo;

  private:
    mutable std::mutex lock;
    int updates = 0;
    int associations = 0;
};

// Keeps every event delivered to it (any thread).
class Recorder : public kiv::IEventListener {
  public:
    Recorder() : kiv::IEventListener("Recorder", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    // Returns a copy in order of delivery, so the caller can walk it while further events arrive.
    std::vector<kiv::EventPtr> of(int32_t id) const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<kiv::EventPtr> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    // Lets a test forget the events of its preparation and check only what follows.
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }

  private:
    mutable std::mutex lock;
    std::vector<kiv::EventPtr> events;
};

// For events that need no payload: no object is set on them.
inline kiv::EventPtr makeEvent(int32_t id, const std::string& tag) { return kiv::createEvent(id, tag, "u1"); }

inline kiv::EventPtr quoteEvent(const algo::Quote& quote) {
    // A quote is tagged with its symbol, not with a strategy's id, and does not name u1 as the
    // other builders do.
    kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, quote.symbol, "");
    event->setObject(quote);
    return event;
}

// The strategy's id goes in twice, as the event's tag and inside the payload; keep both the same
// when changing this.
inline kiv::EventPtr request(int32_t id, const std::string& strategyId, bool force = false) {
    kiv::EventPtr event = kiv::createEvent(id, strategyId, "u1");
    algo::StrategyId payload;
    payload.id = strategyId;
    payload.forceTerminate = force;
    event->setObject(payload);
    return event;
}

// An order update under the tag S1 of an order of user (u1, the fixtures' strategies' user).
inline kiv::EventPtr orderUpdate(const std::string& symbol, const std::string& id, int32_t status,
                                 const algo::ExecutionWrapperPtr& fill = nullptr, const std::string& user = "u1") {
    // The event itself stays under S1 and u1 even when another user is given; only the order
    // inside changes owner. That lets a test deliver somebody else's order to the strategy. An id
    // of "7" gets the external id "ex-7".
    algo::OrderUpdate update;
    update.order.baseOrder.userId = user;
    update.order.baseOrder.symbol = symbol;
    update.order.baseOrder.id = id;
    update.order.baseOrder.externalOrderId = "ex-" + id;
    // The cast goes to whatever type the field has, so tests can pass plain integers.
    update.order.ordStatus = static_cast<decltype(update.order.ordStatus)>(status);
    // Without a fill, hasExecution and execution keep their defaults.
    if (fill) {
        update.hasExecution = true;
        update.execution = fill->execution;
    }
    kiv::EventPtr event = kiv::createEvent(algo::EN_ORDER_UPDATE, "S1", "u1");
    event->setObject(update);
    return event;
}

// A resource with the books doubles, its hub in single mode, a synchronous container initialised
// on it and a recorder of the replies and updates.
class StrategyFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        // The record's manager is replaced before the container and any strategy of this fixture
        // exist, so none of them can have picked up the deleted one.
        delete res.record->strategyManager;
        keeper = new RecordingStrategyManager(res.name);
        STRATEGY_BOOKS_KEEP(keeper);
        res.record->strategyManager = keeper;
        hub()->setSingleMode(true);
        container = std::make_unique<algo::StrategySynContainer>("container-" + res.name, res.name);
        container->init();
        // The recorder sees only the ids subscribed here. A test that waits for another event has
        // to subscribe the recorder to it first.
        for (int32_t id : {algo::EN_STRATEGY_START_RSP, algo::EN_STRATEGY_PAUSE_RSP, algo::EN_STRATEGY_STOP_RSP,
                           algo::EN_STRATEGY_TERMINATE_RSP, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN,
                           algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX}) {
            hub()->subscribe(recorder, id, "S1", 0, "");
        }
        hub()->subscribe(recorder, algo::EN_RISK_STRATEGY_TERMINATE, "", 0, "");
        hub()->subscribe(recorder, algo::EN_STRATEGY_CLOSE_RSP, "S1", 0, "");
    }
    // Members are destroyed in reverse order of declaration, which would release the recorder
    // before the container. Resetting here ends the container while the recorder, the hub and the
    // resource are all still there.
    void TearDown() override { container.reset(); }

    kiv::EventSubscription* hub() { return algo::getRemoteSessionServer(res.name); }

    // A failed init marks the test as failed but the data is still returned, because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    algo::StrategyData data(const std::vector<std::string>& symbols, int32_t type = algo::ST_SINGLE_INTERNAL) {
        algo::StrategyInfo info = strategy_books::internalInfo("u1", symbols);
        info.staticConf.type = type;
        algo::StrategyData made(res.name);
        EXPECT_EQ(made.init(info, {}), 0);
        return made;
    }

    // The data of an external strategy (its analyzers in the owner's runtime) of user u1.
    algo::StrategyData externalData(const std::vector<std::string>& symbols, int64_t heartBeatMs = 0,
                                    int64_t execTimeoutMs = 0) {
        // Starts from the same info as data() and overrides only what makes the strategy external,
        // so both kinds share user and symbols.
        algo::StrategyInfo info = strategy_books::internalInfo("u1", symbols);
        info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
        info.staticConf.remoteMode = true;
        info.staticConf.externalHeartBeatInterval = heartBeatMs;
        info.staticConf.externalExecTimeout = execTimeoutMs;
        algo::StrategyData made(res.name);
        EXPECT_EQ(made.init(info, {}), 0);
        return made;
    }

    // A strategy listed in the container (init done); the manager is recorded in manager.
    algo::Strategy* add(const std::vector<std::string>& symbols, int32_t type = algo::ST_SINGLE_INTERNAL) {
        // Each call overwrites manager, so a test with two strategies must save the first pointer
        // before adding the second. The fixture passes both new objects on and deletes neither.
        manager = new RecordingExecutionManager();
        auto* strategy = new algo::Strategy(data(symbols, type), container.get(), manager);
        EXPECT_EQ(container->addStrategy(strategy), 0);
        return strategy;
    }

    void publish(const kiv::EventPtr& event) { hub()->sendEvent(event); }

    // Declared first, so it is constructed before the resource and destroyed after every other
    // member.
    algo::GlobalConfigGuard config;
    strategy_books::Resource res{"strategy"};
    std::unique_ptr<algo::StrategySynContainer> container;
    RecordingExecutionManager* manager = nullptr;
    RecordingStrategyManager* keeper = nullptr;
    kiv::RZ_AutoPtr<Recorder> recorder{new Recorder()};
};

}  // namespace strategy_test
