// A running strategy's configuration requests, its focus-symbol batches and the publishing step
// after every event (EN_STRATEGY_UPDATE throttling, the strategy manager's copy).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "strategy_test_util.h"

namespace {

using books_test::quote;
using strategy_test::quoteEvent;
using strategy_test::RecordingExecutionManager;

// Runs a hook inside each event, after the strategy's own handling.
class HookedStrategy : public algo::Strategy {
  public:
    using algo::Strategy::Strategy;
    // The base class handles the event first, so the change marks a hook sets or clears here are
    // what the publishing step after the event finds.
    void onProcessEvent(const kiv::EventPtr& event) override {
        algo::Strategy::onProcessEvent(event);
        // An empty std::function throws when called, so tests that set no hook run the plain
        // strategy.
        if (hook) hook(event);
    }
    std::function<void(const kiv::EventPtr&)> hook;
};

class StrategyConfigTest : public strategy_test::StrategyFixture {
  protected:
    void SetUp() override {
        StrategyFixture::SetUp();
        for (int32_t id : {algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP, algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP,
                           algo::EN_STRATEGY_GET_INFO_BY_ID_RSP, algo::EN_STRATEGY_CLEAR_FLAG_RSP,
                           algo::EN_STRATEGY_UPDATE}) {
            // Client id 0 covers replies to requests that no session sent; a reply stamped with a
            // session's client id needs a subscription of its own, as the test with client id 42
            // makes.
            hub()->subscribe(recorder, id, "S1", 0, "");
        }
    }
    // Replaces the fixture's manager with a fresh one, so its call counts start at zero for each
    // strategy added. A failed add is reported with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    HookedStrategy* addHooked(const std::vector<std::string>& symbols) {
        manager = new RecordingExecutionManager();
        auto* strategy = new HookedStrategy(data(symbols), container.get(), manager);
        EXPECT_EQ(container->addStrategy(strategy), 0);
        // The clock reads wallMs at each call, so a test moves the strategy's time by changing the
        // member, without waiting.
        strategy->setWallClock([this] { return wallMs; });
        return strategy;
    }
    // Return codes of the recorded replies, in order of arrival since the last clear. An info
    // request fits here when it is refused: its successful reply carries a StrategyInfo, not an
    // EVRsp.
    std::vector<int32_t> codes(int32_t id) {
        std::vector<int32_t> out;
        for (const auto& e : recorder->of(id)) out.push_back(e->getObject<kiv::EVRsp>().ret);
        return out;
    }
    // Builds a request tagged for strategy S1. The default user u1 is the one whose requests these
    // tests expect to be accepted; passing u2 makes it another user's.
    template <typename Payload>
    kiv::EventPtr amend(int32_t id, const Payload& payload, const std::string& user = "u1") {
        kiv::EventPtr event = kiv::createEvent(id, "S1", user);
        event->setObject(payload);
        return event;
    }
    // Also serves as the argument of the end-of-batch handler, with no symbols. The id does not
    // matter there, because the tests call both handlers directly instead of sending the event.
    kiv::EventPtr focus(const std::vector<std::string>& symbols,
                        const std::map<std::string, std::vector<std::string>>& analyzers = {}) {
        algo::StrategyFocusInstruments payload;
        payload.symbols = symbols;
        payload.analyzerSymbols = analyzers;
        return amend(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL, payload);
    }
    std::vector<std::string> focused(algo::Strategy* strategy) {
        std::vector<std::string> out;
        for (const algo::Instrument& i : strategy->getInstruments()) out.push_back(i.symbol);
        return out;
    }
    // Returns a copy, so a test can edit it into an amendment without touching the strategy's own
    // configuration.
    algo::StrategyStaticConf confOf(algo::Strategy* strategy) {
        return strategy->getStrategyData().getStrategyInfo().staticConf;
    }
    kiv::EventPtr quoteEx(const std::string& symbol) {
        kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE_EX, symbol, "");
        event->setObject(quote(symbol, 10));
        return event;
    }

    int64_t wallMs = 1000000;
};

TEST_F(StrategyConfigTest, StaticAmendmentTable) {
    algo::GlobalConfig::getInstance()->setRunMode(2);  // restored by the fixture's guard
    HookedStrategy* strategy = addHooked({"600000.CS"});
    // The update published here is stamped with wall time 1000000 and starts the throttle period
    // that the next amendment falls into.
    publish(amend(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, algo::StrategyDynamicParam()));  // publishes once
    ASSERT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE).size(), 1u);

    // A commission change published at once, although the last update is 10 ms old.
    wallMs += 10;
    // Starting from the configuration in force leaves the commission as the one field that
    // differs.
    algo::StrategyStaticConf conf = confOf(strategy);
    conf.commission = 0.0003;
    // Without this the update published by the first request would be counted again below.
    recorder->clear();
    publish(amend(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, conf));
    EXPECT_EQ(codes(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP), std::vector<int32_t>{0});
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE).size(), 1u);
    EXPECT_DOUBLE_EQ(confOf(strategy).commission, 0.0003);

    // Empty gran and clock, another name and timer: answered, nothing applied, nothing published.
    algo::StrategyStaticConf empty;
    // Repeats the commission already in force, so that this field is no change and cannot cause a
    // publication.
    empty.commission = 0.0003;
    empty.name = "renamed";
    empty.timerInterval = 77;
    recorder->clear();
    publish(amend(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, empty));
    EXPECT_EQ(codes(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP), std::vector<int32_t>{0});
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_UPDATE).empty());
    EXPECT_EQ(confOf(strategy).name, "books");

    // barType 4 switches the EN_QUOTE_EX subscription on and off; tick to tick leaves it.
    struct Step {
        std::vector<int32_t> barTypes;
        int delivered;  // EN_QUOTE_EX reaching the strategy afterwards
    };
    // The steps run in order on one strategy, each starting from the subscription the previous one
    // left: without type 4 nothing arrives, {1, 4} turns delivery on, {4} keeps it at one delivery
    // and not two, and {2} turns it off again.
    const Step steps[] = {{{1}, 0}, {{1, 4}, 1}, {{4}, 1}, {{2}, 0}};
    for (const Step& step : steps) {
        algo::StrategyStaticConf gran;
        gran.commission = 0.0003;
        for (int32_t type : step.barTypes) {
            gran.gran.emplace_back();
            gran.gran.back().barType = type;
        }
        publish(amend(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, gran));
        // The manager's count runs on through all steps, so each step is judged by the difference.
        // A notifyCachedSymbol call is the sign that the quote reached the strategy.
        const int before = manager->count("notifyCachedSymbol:600000.CS");
        publish(quoteEx("600000.CS"));
        EXPECT_EQ(manager->count("notifyCachedSymbol:600000.CS") - before, step.delivered) << step.barTypes.size();
    }
}

TEST_F(StrategyConfigTest, DynamicParamsAreThrottledButTheManagerIsToldEachTime) {
    algo::GlobalConfig::getInstance()->setRunMode(2);
    HookedStrategy* strategy = addHooked({"600000.CS"});
    algo::StrategyDynamicParam param;
    param.analyzerParams["ma"].analyzerName = "ma";
    param.analyzerParams["ma"].customJson = "{\"n\":5}";
    publish(amend(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, param));
    // One second later is still inside the throttle period: the second amendment is answered and
    // applied, but gives no further EN_STRATEGY_UPDATE.
    wallMs += 1000;
    param.analyzerParams["ma"].customJson = "{\"n\":6}";
    publish(amend(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, param));
    EXPECT_EQ(codes(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE).size(), 1u);
    // The keeper gets both amendments, the throttled one included, so its copy already holds n = 6
    // while the published update still dates from n = 5.
    EXPECT_EQ(keeper->updateCount(), 2);
    EXPECT_EQ(keeper->lastUser, "u1");
    EXPECT_EQ(keeper->lastInfo.dynamicParam.analyzerParams.at("ma").customJson, "{\"n\":6}");
    // The time stays that of the published update; a throttled one does not move it on to 1001000.
    EXPECT_EQ(strategy->getLastUpdateTime(), 1000000);

    // A custom text that does not parse: 322, parameters and state kept.
    const int32_t state = strategy->getState();
    param.analyzerParams["ma"].customJson = "{not json";
    publish(amend(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, param));
    // The recorder was not cleared, so the two earlier zero codes come first and the refusal is
    // the last one.
    EXPECT_EQ(codes(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP).back(), Tavrin::ENO_STRATEGY_ANALYZER_PARAM_UNVALID);
    EXPECT_EQ(strategy->getState(), state);
    EXPECT_EQ(strategy->getStrategyData().getStrategyInfo().dynamicParam.analyzerParams.at("ma").customJson,
              "{\"n\":6}");
}

TEST_F(StrategyConfigTest, PublishingTable) {
    // Expected counts for one event whose hook leaves exactly the marks set by change.
    struct Case {
        const char* name;
        int32_t runMode;
        int32_t eventId;
        std::function<void(algo::StrategyData&)> change;
        size_t runUpdates, runExUpdates, strategyUpdates;
        int keeperUpdates;
    };
    // The last two rows set the same mark and differ in the event: a quote sends the run as
    // DYNAMIC_RUN_EX, a timer as DYNAMIC_RUN. In run mode 0 even a static change brings neither a
    // strategy update nor a call to the keeper.
    const Case cases[] = {
        {"urlPnlChanged alone", 2, algo::EN_STRATEGY_TIMER, [](auto& d) { d.markUrlPnlChanged(); }, 1, 0, 0, 0},
        {"run mode 0", 0, algo::EN_STRATEGY_TIMER,
         [](auto& d) {
             d.markStaticChanged();
             d.markDynamicRunChanged();
         },
         1, 0, 0, 0},
        {"quote", 2, algo::EN_QUOTE, [](auto& d) { d.markDynamicRunChanged(); }, 0, 1, 1, 1},
        {"timer", 2, algo::EN_STRATEGY_TIMER, [](auto& d) { d.markDynamicRunChanged(); }, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::GlobalConfig::getInstance()->setRunMode(c.runMode);
        recorder->clear();
        // A new strategy per row has no earlier update to be throttled by; wallMs stands still
        // through the loop, yet the quote and timer rows each expect a strategy update.
        HookedStrategy* strategy = addHooked({"600000.CS"});
        const int keeperBefore = keeper->updateCount();
        strategy->hook = [&](const kiv::EventPtr&) {
            // Drops the marks left by the strategy's own handling, so the row's marks alone decide
            // what is published.
            strategy->getStrategyData().clearChanges();
            c.change(strategy->getStrategyData());
        };
        publish(c.eventId == algo::EN_QUOTE ? quoteEvent(quote("600000.CS", 10))
                                            : kiv::createEvent(algo::EN_STRATEGY_TIMER, "S1", "u1"));
        EXPECT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN).size(), c.runUpdates);
        EXPECT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX).size(), c.runExUpdates);
        EXPECT_EQ(recorder->of(algo::EN_STRATEGY_UPDATE).size(), c.strategyUpdates);
        EXPECT_EQ(keeper->updateCount() - keeperBefore, c.keeperUpdates);
        // Every row adds its strategy under the same id S1, so the old one has to go before the
        // next is added.
        container->terminateStrategy("S1");
    }
}

// The run update of a quote carries the whole run but with the quoted symbol's record only; the
// strategy's own books keep every record.
TEST_F(StrategyConfigTest, QuoteRunUpdateCarriesOnlyTheQuotedSymbolsRecord) {
    HookedStrategy* strategy = addHooked({"600000.CS", "600001.CS"});
    algo::StrategyData& data = strategy->getStrategyData();
    // Both records change, so the missing 600000.CS record cannot be put down to its being
    // unchanged. The custom message shows that the run's other fields travel too.
    strategy->hook = [&](const kiv::EventPtr&) {
        algo::StrategyDynamicRun& run = data.getDynamicRun();
        run.symbolPositionList.at("600000.CS").longPosition.posUrPnL = 3;
        run.symbolPositionList.at("600001.CS").shortPosition.posUrPnL = 4;
        run.customMsg = "after the quote";
        data.markUrlPnlChanged();
    };
    recorder->clear();
    publish(quoteEvent(quote("600001.CS", 10)));
    const auto updates = recorder->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX);
    ASSERT_EQ(updates.size(), 1u);
    // A copy, so erasing the unquoted record below leaves the strategy's books alone; the size
    // check shows that they still hold both records.
    algo::StrategyDynamicRun expected = data.getDynamicRun();
    ASSERT_EQ(expected.symbolPositionList.size(), 2u);
    expected.symbolPositionList.erase("600000.CS");
    EXPECT_EQ(updates[0]->getObject<algo::StrategyDynamicRun>().writeToJsonString(), expected.writeToJsonString());
}

TEST_F(StrategyConfigTest, ClearFlagAndInfoRequests) {
    algo::Strategy* strategy = add({"600000.CS"});
    for (int32_t from : {algo::SS_ERROR, algo::SS_PAUSED}) {
        recorder->clear();
        strategy->changeState(from);
        publish(amend(algo::EN_STRATEGY_CLEAR_FLAG_REQ, algo::StrategyId()));
        EXPECT_EQ(strategy->getState(), algo::SS_RUNNING) << from;
        EXPECT_EQ(codes(algo::EN_STRATEGY_CLEAR_FLAG_RSP), std::vector<int32_t>{0});
    }
    // One reset of the execution manager for each of the two cleared states.
    EXPECT_EQ(manager->count("reset"), 2);

    publish(amend(algo::EN_STRATEGY_GET_INFO_BY_ID_REQ, kiv::EVEmpty()));
    const auto info = recorder->of(algo::EN_STRATEGY_GET_INFO_BY_ID_RSP);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]->getObject<algo::StrategyInfo>().staticConf.id, "S1");
}

TEST_F(StrategyConfigTest, AnotherUsersSessionIsAnsweredWith111AndChangesNothing) {
    algo::Strategy* strategy = add({"600000.CS"});
    strategy->changeState(algo::SS_ERROR);
    algo::StrategyStaticConf conf = confOf(strategy);
    conf.commission = 0.5;
    const std::pair<kiv::EventPtr, int32_t> requests[] = {
        {amend(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, conf, "u2"), algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP},
        {amend(algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, algo::StrategyDynamicParam(), "u2"),
         algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP},
        {amend(algo::EN_STRATEGY_GET_INFO_BY_ID_REQ, kiv::EVEmpty(), "u2"), algo::EN_STRATEGY_GET_INFO_BY_ID_RSP},
        {amend(algo::EN_STRATEGY_CLEAR_FLAG_REQ, algo::StrategyId(), "u2"), algo::EN_STRATEGY_CLEAR_FLAG_RSP},
    };
    for (const auto& [request, response] : requests) {
        // Marks the request as coming from a session.
        request->setClientId(42);
        // The reply carries the request's client id: only that session's listener gets it.
        hub()->subscribe(recorder, response, "S1", 42, "");
        hub()->sendEvent(request, false, true, "");
        // Each request has its own response id, so one code is expected per row without clearing
        // the recorder. The info request too gets a bare code, not the strategy's data.
        EXPECT_EQ(codes(response), std::vector<int32_t>{Tavrin::ENO_ACCOUNT_USERID_NOTMATCH}) << response;
    }
    EXPECT_EQ(strategy->getState(), algo::SS_ERROR);
    // Still the starting commission, not the 0.5 the refused amendment asked for.
    EXPECT_DOUBLE_EQ(confOf(strategy).commission, 0);
    EXPECT_EQ(manager->count("reset"), 0);
}

TEST_F(StrategyConfigTest, FocusBatchesAddAtOnceAndExpireAtTheEnd) {
    algo::Strategy* strategy = add({});
    strategy->processStrategyFocusSymbolEvent(focus({"600000.CS", "600001.CS"}, {{"ma", {"600000.CS"}}}));
    // Overlaps the first request and names 600002.CS twice: the instruments gain it once, the
    // batch list keeps every repeat (two entries, then three), and the analyzer's symbols merge
    // into one set.
    strategy->processStrategyFocusSymbolEvent(focus({"600001.CS", "600002.CS", "600002.CS"},
                                                    {{"ma", {"600002.CS"}}}));
    EXPECT_EQ(focused(strategy), (std::vector<std::string>{"600000.CS", "600001.CS", "600002.CS"}));
    EXPECT_EQ(strategy->getFocusBatchSymbols(),
              (std::vector<std::string>{"600000.CS", "600001.CS", "600001.CS", "600002.CS", "600002.CS"}));
    EXPECT_EQ(strategy->getAnalyzerFocusSymbols().at("ma"), (std::set<std::string>{"600000.CS", "600002.CS"}));
    publish(quoteEvent(quote("600002.CS", 10)));  // subscribed as it was focused
    EXPECT_EQ(manager->count("notifyCachedSymbol:600002.CS"), 1);

    // The end event compares the focused symbols with everything named since the last end, then
    // empties the batch, so the next one starts from nothing.
    strategy->processStrategyFocusSymbolEndEvent(focus({}));
    EXPECT_TRUE(strategy->getFocusBatchSymbols().empty());
    EXPECT_TRUE(strategy->getAnalyzerFocusSymbols().empty());
    EXPECT_EQ(focused(strategy).size(), 3u);  // all named in the batch

    // The next batch names only 600000.CS: the others expire, and can be focused again afresh.
    strategy->processStrategyFocusSymbolEvent(focus({"600000.CS"}));
    strategy->processStrategyFocusSymbolEndEvent(focus({}));
    EXPECT_EQ(focused(strategy), std::vector<std::string>{"600000.CS"});
    strategy->processStrategyFocusSymbolEvent(focus({"600002.CS"}));
    EXPECT_EQ(focused(strategy), (std::vector<std::string>{"600000.CS", "600002.CS"}));
    // The expired symbol has its long position wrapper again after being refocused.
    EXPECT_NO_THROW(strategy->getStrategyPostionWrapperPtr("600002.CS", algo::PS_LONG));
    EXPECT_EQ(strategy->getOrderCount(), 0);
    publish(quoteEvent(quote("600002.CS", 10)));
    // One more delivery than before, not two: expiring and refocusing left a single subscription.
    EXPECT_EQ(manager->count("notifyCachedSymbol:600002.CS"), 2);
}

}  // namespace

namespace {

// The batch is all or nothing: 600001.CS comes before the symbol that fails, yet it is neither
// kept as an instrument nor subscribed once the handler throws.
TEST_F(StrategyConfigTest, AFocusWithASymbolLeftWithoutPositionSubscribesNothingOfTheBatch) {
    algo::Strategy* strategy = add({});
    // The handler is called directly, so its exception reaches the test.
    EXPECT_THROW(strategy->processStrategyFocusSymbolEvent(focus({"600001.CS", "X.NONE"})), algo::StrategyException);
    publish(quoteEvent(quote("600001.CS", 10)));
    publish(quoteEvent(quote("X.NONE", 10)));
    EXPECT_EQ(manager->count("notifyCachedSymbol:600001.CS"), 0);
    EXPECT_EQ(manager->count("notifyCachedSymbol:X.NONE"), 0);
    EXPECT_TRUE(focused(strategy).empty());
}

}  // namespace
