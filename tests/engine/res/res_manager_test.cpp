// The resource registry: "res-global" from the start, add and its refusal of a known name, the
// getters and their refusal of unknown names, what a fresh resource holds, and many threads
// adding and reading at once.

#include "engine/res/res_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/clock.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/base/rz_exception.h"
#include "framework/event/event_manager.h"
#include "framework/event/remote_session_server.h"

namespace {

using algo::ResManager;

// Names are fresh per run, since entries are never removed and runs repeat in one process.
std::string freshName(const std::string& stem) {
    // One counter serves every stem and fetch_add hands out each number once, so names differ even
    // between threads; the first one made ends in "-0".
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

// Expected messages are built with the framework's own text for the code, so the tests hold
// whatever that wording is.
std::string systemText(int32_t code) { return kiv::RZ_Exception::systemErrorText(code); }

TEST(ResManagerTest, GlobalResourceExistsWithoutAdd) {
    ResManager* registry = ResManager::getInstance();
    EXPECT_NE(registry->getClock("res-global"), nullptr);
    // The registry hands out the event manager's own hub for the name, the same object and not a
    // second one.
    EXPECT_EQ(registry->getRemoteSessionServer("res-global"),
              kiv::EventManager::getInstance()->getSessionServer("res-global"));
    try {
        registry->add("res-global");
        // FAIL records the failure and returns from the test; it does not throw by default, so the
        // handler below cannot swallow it.
        FAIL() << "add of res-global succeeded";
    } catch (const algo::ResContainerExistsException& e) {
        EXPECT_EQ(e.getErrCode(), 54);
        EXPECT_EQ(std::string(e.what()), "ResManager::add ResContainer has exists:res-global :" + systemText(54));
    }
}

TEST(ResManagerTest, AFreshResourceHoldsItsComponents) {
    const std::string name = freshName("fresh");
    ResManager* registry = ResManager::getInstance();
    algo::ResContainer* record = registry->add(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->resName, name);
    EXPECT_EQ(record->remoteSessionServer, kiv::EventManager::getInstance()->getSessionServer(name));
    EXPECT_EQ(registry->getRemoteSessionServer(name), record->remoteSessionServer);
    EXPECT_EQ(algo::getRemoteSessionServer(name), record->remoteSessionServer);

    // The getters must answer with the very pointers in the record, since code holding the record
    // and code asking by name have to work on the same objects.
    EXPECT_EQ(registry->getUserAccountManager(name), record->userAccountManager);
    EXPECT_EQ(registry->getMarketDataManager(name), record->marketDataManager);
    EXPECT_EQ(registry->getOrderManager(name), record->orderManager);
    EXPECT_EQ(registry->getPositionManager(name), record->positionManager);
    EXPECT_EQ(registry->getStrategyManager(name), record->strategyManager);
    EXPECT_EQ(registry->getOrderValidator(name), record->orderValidator);
    EXPECT_EQ(registry->getDownStreamManager(name), record->downStreamManager);
    EXPECT_EQ(registry->getClock(name), record->clock);

    // These seven are seen through their common base, which gives the name they were built with.
    // The clock is not among them and is checked by its mode and time below.
    const algo::ResInterface* components[] = {record->userAccountManager, record->marketDataManager,
                                              record->orderManager,       record->positionManager,
                                              record->strategyManager,    record->orderValidator,
                                              record->downStreamManager};
    for (const algo::ResInterface* component : components) {
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->getResName(), name);
    }
    EXPECT_EQ(record->clock->getMode(), algo::Clock::kRealTime);
    EXPECT_EQ(record->clock->getTime(), 0);
}

TEST(ResManagerTest, SecondAddIsRefusedAndKeepsTheFirstRecord) {
    const std::string name = freshName("twice");
    ResManager* registry = ResManager::getInstance();
    algo::ResContainer* first = registry->add(name);
    // The pointer is copied before the second add: were the record rebuilt in place, first->clock
    // would change with it and a comparison through first would prove nothing.
    algo::Clock* clock = first->clock;
    try {
        registry->add(name);
        FAIL() << "second add succeeded";
    } catch (const algo::ResContainerExistsException& e) {
        EXPECT_EQ(e.getErrCode(), 54);
    }
    EXPECT_EQ(registry->getClock(name), clock);
    EXPECT_EQ(registry->getStrategyManager(name), first->strategyManager);
}

TEST(ResManagerTest, UnknownOrEmptyNamesAreRefusedByEveryGetter) {
    ResManager* registry = ResManager::getInstance();
    using Getter = std::function<void(const std::string&)>;
    // The label does more than name a failure: it is pasted into the expected message, so it must
    // match the getter's name exactly.
    const std::pair<const char*, Getter> getters[] = {
        {"getRemoteSessionServer", [&](const std::string& n) { registry->getRemoteSessionServer(n); }},
        {"getUserAccountManager", [&](const std::string& n) { registry->getUserAccountManager(n); }},
        {"getMarketDataManager", [&](const std::string& n) { registry->getMarketDataManager(n); }},
        {"getOrderManager", [&](const std::string& n) { registry->getOrderManager(n); }},
        {"getPositionManager", [&](const std::string& n) { registry->getPositionManager(n); }},
        {"getStrategyManager", [&](const std::string& n) { registry->getStrategyManager(n); }},
        {"getOrderValidator", [&](const std::string& n) { registry->getOrderValidator(n); }},
        {"getDownStreamManager", [&](const std::string& n) { registry->getDownStreamManager(n); }},
        {"getClock", [&](const std::string& n) { registry->getClock(n); }},
    };
    for (const auto& [getter, call] : getters) {
        for (const std::string name : {"no-such-resource", ""}) {
            try {
                call(name);
                // Unlike FAIL, this lets the loop go on, so one getter that answers does not hide
                // the rest.
                ADD_FAILURE() << getter << " found " << name;
            } catch (const algo::NoResContainerException& e) {
                EXPECT_EQ(e.getErrCode(), 53);
                // For getClock the text is "ResManager::getClock no ResContainer:no-such-resource
                // :" followed by the system text of 53.
                EXPECT_EQ(std::string(e.what()),
                          std::string("ResManager::") + getter + " no ResContainer:" + name + " :" + systemText(53));
            }
        }
    }
    // The engine's session-server seam answers from the registry: an unknown resource raises.
    EXPECT_THROW(algo::getRemoteSessionServer("no-such-resource"), algo::NoResContainerException);
}

TEST(ResManagerTest, ATestSwapsADoubleIntoItsResource) {
    // The double takes the place of the real manager through the virtual call. It answers false
    // where an empty manager answers true, so the result as well as the count shows which one ran.
    struct CountingStrategies : algo::StrategyManager {
        using algo::StrategyManager::StrategyManager;
        bool resetAccountStrategy(const std::string&) override {
            ++resets;
            return false;
        }
        int resets = 0;
    };
    const std::string name = freshName("double");
    algo::ResContainer* record = ResManager::getInstance()->add(name);
    CountingStrategies strategies(name);
    algo::StrategyManager* original = record->strategyManager;
    record->strategyManager = &strategies;
    EXPECT_FALSE(ResManager::getInstance()->getStrategyManager(name)->resetAccountStrategy("u1-CS"));
    EXPECT_EQ(strategies.resets, 1);
    // The record outlives this test, while the double is a local: without this line the registry
    // would keep a pointer to a destroyed object.
    record->strategyManager = original;
}

// A thread asking for the same name again is answered from the record it found last: names
// that share a prefix, an unknown name in between and a field swapped between two reads.
TEST(ResManagerTest, RepeatedAndAlternatingNamesEachGetTheirOwnRecord) {
    ResManager* registry = ResManager::getInstance();
    const std::string first = freshName("again");
    // With first as "again-4", longer is "again-4-more" and the name never added is "again-4-": a
    // comparison that stopped at the shorter length would mix them up.
    const std::string longer = first + "-more";
    algo::ResContainer* a = registry->add(first);
    algo::ResContainer* b = registry->add(longer);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(registry->getClock(first), a->clock);
        // The same name twice in a row is the repeated case; the refused name after it must
        // neither be answered from that record nor disturb the lookups that follow.
        EXPECT_EQ(registry->getClock(first), a->clock);
        EXPECT_THROW(registry->getClock(first + "-"), algo::NoResContainerException);
        EXPECT_EQ(registry->getClock(longer), b->clock);
        // This lookup returns null for an unknown name where the getters raise.
        EXPECT_EQ(registry->findDownStreamManager(first + "-"), nullptr);
        EXPECT_EQ(registry->findDownStreamManager(first), a->downStreamManager);
        EXPECT_EQ(registry->getOrderManager(first), a->orderManager);
    }
    algo::Clock* original = a->clock;
    // The record may be remembered between calls, but not the pointers in it: the next read has to
    // see the field as it is now. It is put back afterwards because the record stays in the
    // registry.
    a->clock = b->clock;
    EXPECT_EQ(registry->getClock(first), b->clock);
    a->clock = original;
    EXPECT_EQ(registry->getClock(first), original);
}

// Eight threads add resources of their own and read their own and each other's; every add
// succeeds once and every getter answers the record that add returned.
TEST(ResManagerConcurrency, EightThreadsAddAndRead) {
    ResManager* registry = ResManager::getInstance();
    const std::string stem = freshName("threads");
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name = stem + "-" + std::to_string(t) + "-" + std::to_string(i);
                // A refusal here is not caught: an exception leaving a thread function ends the
                // process through std::terminate, so a refused add cannot pass unseen.
                algo::ResContainer* record = registry->add(name);
                if (registry->getClock(name) != record->clock) wrong.fetch_add(1);
                if (registry->getClock("res-global") == nullptr) wrong.fetch_add(1);
                // Another thread's resource: present or not yet, never a wrong one.
                const std::string other = stem + "-" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(i);
                // The neighbours form a ring, with thread 7 reading the names of thread 0 as (7 +
                // 1) % 8 = 0, so each thread's resources may be read while they are being added.
                try {
                    if (registry->getOrderManager(other)->getResName() != other) wrong.fetch_add(1);
                } catch (const algo::NoResContainerException&) {
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // With all adds done, absence is no longer allowed: the last name of each thread, index 24,
    // must be found.
    for (int t = 0; t < kThreads; ++t) {
        const std::string name = stem + "-" + std::to_string(t) + "-" + std::to_string(kPerThread - 1);
        EXPECT_EQ(registry->getPositionManager(name)->getResName(), name);
    }
}

}  // namespace
