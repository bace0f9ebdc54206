// Strategy containers: listing, the two-step removal, unknown ids, the container's own events,
// and the synchronous container's timers on the resource clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "strategy_test_util.h"

namespace {

using strategy_test::RecordingExecutionManager;

// A strategy that records its init, uninit and destruction in a shared journal.
class ProbeStrategy : public algo::Strategy {
  public:
    // The journal is kept by reference, so the probes of a test write into one common order, and
    // the entry of a destructor can still be read after its strategy is gone.
    ProbeStrategy(const algo::StrategyData& data, algo::IStrategyContainer* container,
                  std::vector<std::string>& journal, int32_t initCode)
        : algo::Strategy(data, container, new RecordingExecutionManager()), journal(journal), initCode(initCode) {}
    // The entry is built in the destructor body, while the base part that holds the id still
    // exists.
    ~ProbeStrategy() override { journal.push_back("gone:" + getStrategyIdCopy()); }
    // The base init runs in full and its result is dropped for initCode, so a test can make
    // addStrategy see a failure after real set-up has happened. The entry comes first, which means
    // that a missing "init:" entry proves init was never entered.
    int32_t init() override {
        journal.push_back("init:" + getStrategyIdCopy());
        algo::Strategy::init();
        return initCode;
    }
    void uninit() override {
        journal.push_back("uninit:" + getStrategyIdCopy());
        algo::Strategy::uninit();
    }

  private:
    std::vector<std::string>& journal;
    int32_t initCode;
};

class StrategyContainerTest : public strategy_test::StrategyFixture {
  protected:
    // The strategy gets no symbols, and user "u1" is its owner. The caller owns the returned
    // pointer until addStrategy returns 0; after a refusal it must delete the strategy itself.
    ProbeStrategy* probe(const std::string& id, int32_t initCode = 0) {
        algo::StrategyData made(res.name);
        made.getStrategyInfo().staticConf.id = id;
        made.getStrategyInfo().staticConf.userId = "u1";
        return new ProbeStrategy(made, container.get(), journal, initCode);
    }
    int countOf(const std::string& entry) const {
        int n = 0;
        for (const std::string& e : journal) n += e == entry ? 1 : 0;
        return n;
    }
    // Looked up by the fixture's resource name, the same name the strategy data is built with.
    // Setting its time is what drives the container's timers in these tests.
    algo::Clock* clock() { return algo::ResManager::getInstance()->getClock(res.name); }

    std::vector<std::string> journal;
};

TEST_F(StrategyContainerTest, AddRefusesAFailedInitAndADuplicateId) {
    ProbeStrategy* failing = probe("S7", 7);
    // The code init returned comes back unchanged as the result of addStrategy, and uninit has
    // already run once by then, so the caller only has to delete.
    EXPECT_EQ(container->addStrategy(failing), 7);
    EXPECT_EQ(countOf("uninit:S7"), 1);
    EXPECT_EQ(container->getStrategyCount(), 0);
    delete failing;  // still the caller's

    ProbeStrategy* first = probe("S1");
    ASSERT_EQ(container->addStrategy(first), 0);
    ProbeStrategy* second = probe("S1");
    books_test::LogWatch refused("error", "duplicate strategy id");
    // The id is checked before init, so the refused strategy leaves no trace in the journal and
    // the listed pointer stays the first one.
    EXPECT_EQ(container->addStrategy(second), 311);
    EXPECT_EQ(refused.seen(), 1);
    EXPECT_EQ(countOf("init:S1"), 1);  // the second was never initialised
    EXPECT_EQ(container->getStrategyCount(), 1);
    EXPECT_EQ(container->getStrategyIds().at("S1"), first);
    delete second;
}

TEST_F(StrategyContainerTest, AnExceptionOfInitUnlistsAndUninitialisesBeforeItGoesBack) {
    // A symbol without position record makes init throw 326 at its position set-up.
    algo::StrategyData made = data({"600000.CS"});
    // Only the position records go; the symbol itself stays in the data, so init gets as far as
    // the position set-up before it throws.
    made.getDynamicRun().symbolPositionList.clear();
    auto* strategy = new algo::Strategy(made, container.get(), new RecordingExecutionManager());
    EXPECT_THROW(container->addStrategy(strategy), algo::StrategyException);
    EXPECT_EQ(container->getStrategyCount(), 0);
    EXPECT_EQ(container->getTimerCount(), 0u);  // the timer init added went with uninit
    // An exception leaves ownership where a refusal code does: with the caller.
    delete strategy;
}

TEST_F(StrategyContainerTest, CountsAcrossRemoveAndTerminateAndUnknownIds) {
    ASSERT_EQ(container->addStrategy(probe("A")), 0);
    ASSERT_EQ(container->addStrategy(probe("B")), 0);
    ASSERT_EQ(container->getStrategyCount(), 2);

    // Both watches have to exist before the calls whose messages they count. An unknown id is only
    // logged and leaves the two listed strategies alone.
    books_test::LogWatch unknownRemove("error", "removeStrategy,  container ");
    books_test::LogWatch unknownTerminate("error", "terminateStrategy, unknown strategy, Id = nope");
    container->removeStrategy("nope");
    container->terminateStrategy("nope");
    EXPECT_EQ(unknownRemove.seen(), 1);
    EXPECT_EQ(unknownTerminate.seen(), 1);
    EXPECT_EQ(container->getStrategyCount(), 2);

    // Single mode: the 611 of removeStrategy is handled before it returns.
    container->removeStrategy("A");
    EXPECT_EQ(countOf("uninit:A"), 1);
    EXPECT_EQ(countOf("gone:A"), 1);
    EXPECT_EQ(container->getStrategyCount(), 1);

    // Termination destroys the strategy without an uninit, unlike removeStrategy above, which does
    // uninit first. The zero count of "uninit:B" at the end covers this call as well as the later
    // removal.
    container->terminateStrategy("B");
    EXPECT_EQ(countOf("gone:B"), 1);
    EXPECT_EQ(container->getStrategyCount(), 0);
    container->removeStrategy("B");  // unknown by now
    EXPECT_EQ(countOf("uninit:B"), 0);
}

// 611 is the in-process step of removeStrategy: a session's (the owner's too) is refused and
// the strategy stays listed and alive; a platform service's or an in-process one ends it.
TEST_F(StrategyContainerTest, OnlyAnInProcessOrPlatform611EndsAStrategy) {
    struct Row {
        const char* who;
        uint32_t clientId;
        const char* userId;
        bool platform;
        bool ends;
    };
    // The owner's row carries "u1", the very user probe() sets, and is still refused, so ownership
    // gives no right to end a strategy. What counts is the platform mark or client id 0.
    const Row rows[] = {
        {"another user's session", 7, "u2", false, false},
        {"the owner's session", 8, "u1", false, false},
        {"a session without user", 9, "", false, false},
        {"a platform service", 10, "svc-risk", true, true},
        {"in process", 0, "", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        ASSERT_EQ(container->addStrategy(probe("S1")), 0);
        kiv::EventPtr terminate = kiv::createEvent(algo::EN_STRATEGY_TERMINATE, "S1", row.userId);
        algo::StrategyId payload;
        payload.id = "S1";
        terminate->setObject(payload);
        terminate->setClientId(row.clientId);
        if (row.platform) terminate->getExtendParam()["PLATFORM"] = "1";
        // The expected text includes the client id, so a refusal is counted only if it names the
        // client of this row.
        books_test::LogWatch refused("error", "terminateStrategy refused, container container-" + res.name +
                                                  " strategyID = S1|client=" + std::to_string(row.clientId));
        hub()->sendEvent(terminate, false, true, "");  // by tag, as the serving side publishes a session's
        EXPECT_EQ(refused.seen(), row.ends ? 0 : 1);
        EXPECT_EQ(container->getStrategyCount(), row.ends ? 0 : 1);
        EXPECT_EQ(countOf("gone:S1"), row.ends ? 1 : 0);
        EXPECT_EQ(countOf("uninit:S1"), 0);  // 611 alone never uninitialises
        // A refused row leaves S1 listed, and the next row adds the same id again, which would
        // otherwise be turned down as a duplicate.
        if (!row.ends) container->removeStrategy("S1");
        EXPECT_EQ(container->getStrategyCount(), 0);
        // Counts are per row, so entries of the previous S1 must not carry over.
        journal.clear();
    }
}

TEST_F(StrategyContainerTest, AnEventOtherThan611IsReportedAsUnhandled) {
    books_test::LogWatch unhandled("error", "StrategyContainer event process callback not found, ename = EN_QUOTE");
    // Handed straight to the container instead of through the hub, so no subscription is needed
    // for an event type it does not handle.
    container->onEvent(kiv::createEvent(algo::EN_QUOTE, "x", ""));
    EXPECT_EQ(unhandled.seen(), 1);
}

TEST_F(StrategyContainerTest, UninitGoesInIdOrderAndKeepsTheStrategiesUntilTheContainerGoes) {
    // Added as B, A, C on purpose: the order of uninit below can then only come from the ids, not
    // from the order of adding.
    for (const char* id : {"B", "A", "C"}) ASSERT_EQ(container->addStrategy(probe(id)), 0);
    journal.clear();
    container->uninit();
    // The whole journal is compared, so it also shows that no "gone:" entry was written: the
    // strategies are off the list but still alive.
    EXPECT_EQ(journal, (std::vector<std::string>{"uninit:A", "uninit:B", "uninit:C"}));
    EXPECT_EQ(container->getStrategyCount(), 0);
    container.reset();
    EXPECT_EQ(countOf("gone:A") + countOf("gone:B") + countOf("gone:C"), 3);
}

TEST_F(StrategyContainerTest, TheContainerDestroysWhatIsStillListed) {
    ASSERT_EQ(container->addStrategy(probe("A")), 0);
    // No uninit() was called first, so the destructor itself has to uninitialise the strategy
    // before destroying it.
    container.reset();
    EXPECT_EQ(countOf("uninit:A"), 1);
    EXPECT_EQ(countOf("gone:A"), 1);
}

TEST_F(StrategyContainerTest, TimersFireOnTheResourceClock) {
    kiv::EventPtr timer = kiv::createEvent(algo::EN_STRATEGY_TIMER, "T1", "");
    hub()->subscribe(recorder, algo::EN_STRATEGY_TIMER, "T1", 0, "");
    auto fired = [&] { return recorder->of(algo::EN_STRATEGY_TIMER).size(); };
    clock()->setTime(4000);
    container->addTimer(timer, 60000);
    clock()->setTime(5000);
    // The second call replaces both values of the entry: the interval goes from 60000 to 1000 and
    // the last time from 4000 to 5000.
    container->addTimer(timer, 1000);  // again: one entry, restarted
    algo::StrategySynContainer::TimerRecord record;
    ASSERT_TRUE(container->getTimer(timer, record));
    EXPECT_EQ(container->getTimerCount(), 1u);
    EXPECT_EQ(record.lastMs, 5000);

    struct Step {
        int64_t time;
        size_t fired;
        int64_t last;
    };
    // At 5999 only 999 ms have passed, so nothing fires; at 6000 exactly 1000 have, which is
    // enough. The jump to 20000 spans 14 intervals but fires once, and the last time becomes
    // 20000, not 7000: missed intervals are not made up.
    for (const Step& step : {Step{5999, 0, 5000}, Step{6000, 1, 6000}, Step{20000, 2, 20000}}) {
        clock()->setTime(step.time);
        EXPECT_EQ(fired(), step.fired) << step.time;
        ASSERT_TRUE(container->getTimer(timer, record));
        EXPECT_EQ(record.lastMs, step.last) << step.time;
    }

    container->addTimer(timer, 0);
    // Setting the same time again is still a pass over the timers, so the count goes from 2 to 4
    // although the clock does not move.
    clock()->setTime(20000);
    clock()->setTime(20000);
    EXPECT_EQ(fired(), 4u);  // interval 0: every pass

    container->addTimer(timer, -5);  // a negative period counts as 0, not as "always due" twice
    clock()->setTime(20001);
    EXPECT_EQ(fired(), 5u);

    container->removeTimer(timer);
    clock()->setTime(30000);
    EXPECT_EQ(fired(), 5u);
    EXPECT_EQ(container->getTimerCount(), 0u);
}

TEST_F(StrategyContainerTest, AfterUninitTheClockNoLongerDrivesTheTimers) {
    kiv::EventPtr timer = kiv::createEvent(algo::EN_STRATEGY_TIMER, "T2", "");
    hub()->subscribe(recorder, algo::EN_STRATEGY_TIMER, "T2", 0, "");
    container->addTimer(timer, 0);
    container->uninit();
    // With interval 0 the timer would fire on any pass, so an empty recorder means that no pass
    // reached it after uninit.
    clock()->setTime(clock()->now() + 1);
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_TIMER).empty());
}

}  // namespace
