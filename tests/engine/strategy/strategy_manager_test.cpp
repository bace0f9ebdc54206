// The strategy keeper and manager of a resource whose hub runs in single mode: containers and
// instances, accounts and their reset, and the requests on "et_strategy", each answered once
// and only to its requester.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "engine/res/id_gen_ex.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_manager.h"
#include "strategy_test_util.h"

namespace {

using strategy_test::Recorder;
using strategy_test::RecordingExecutionManager;

// Reads the payload as the plain response part, so it also works on answers that are read
// elsewhere as StrategyId or a list.
int32_t codeOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }

// Requires a digit right before the suffix, so that a longer suffix cannot pass for a shorter one:
// "12SR" matches "SR", but not "R", because an S precedes it. The strict size comparison
// guarantees that this character exists, and the cast keeps std::isdigit defined for negative char
// values.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           std::isdigit(static_cast<unsigned char>(text[text.size() - suffix.size() - 1]));
}

// Gives each test a fresh manager and a recorder listening on the hub. Tests either call the
// manager directly, or call init() first and pass it request events. In both cases they read the
// recorder straight after the call, without waiting, which relies on the hub's single mode.
class StrategyManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        res.accounts->addUser("u2", strategy_books::kAllMarkets);
        // The old manager is deleted before the pointer is replaced, so the record never has two
        // managers to account for.
        delete res.record->strategyManager;
        manager = new algo::StrategyManager(res.name);
        STRATEGY_BOOKS_KEEP(manager);
        res.record->strategyManager = manager;
        hub()->setSingleMode(true);
        algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new RecordingExecutionManager(); });
        for (int32_t id : std::initializer_list<int32_t>{647, 668, 671, 613, algo::EN_STRATEGY_UPDATE, algo::EN_STRATEGY_TERMINATE_REQ,
                           algo::EN_STRATEGY_DEL_BY_ID_REQ, algo::EN_RUN_LOG_MSG_DELETE,
                           algo::EN_STRATEGY_DAILY_SETTLEMENT}) {
            hub()->subscribe(recorder, id, "", 0, "");
        }
    }
    // The maker is set through a free function and not on the manager, so it would carry over into
    // later tests if it were not reset.
    void TearDown() override { algo::setExecutionManagerMaker(nullptr); }

    kiv::EventSubscription* hub() { return algo::getRemoteSessionServer(res.name); }

    // The strategy has one symbol in its dynamic list and no markets. Tests that need an account
    // association must fill in the markets themselves.
    algo::StrategyInfo info(const std::string& id, bool autoStart = false, const std::string& user = "u1") {
        algo::StrategyInfo made = strategy_books::internalInfo(user, {"600000.CS"});
        made.staticConf.id = id;
        made.staticConf.autoStart = autoStart;
        return made;
    }

    // Looks in the containers, not in the tables, so it finds strategies that were built. One that
    // was merely added with addStrategyInfo gives nullptr.
    algo::Strategy* listed(const std::string& id) {
        for (algo::IStrategyContainer* container : manager->getContainers()) {
            const auto ids = container->getStrategyIds();
            if (ids.count(id) != 0) return ids.at(id);
        }
        return nullptr;
    }

    kiv::EventPtr request(int32_t id, const std::string& user) { return kiv::createReqEvent(id, "", user, ""); }

    // Members are destroyed in reverse order, so the recorder goes first, then the resource, and
    // this guard last.
    algo::GlobalConfigGuard config;
    strategy_books::Resource res{"strategy-manager"};
    algo::StrategyManager* manager = nullptr;
    kiv::RZ_AutoPtr<Recorder> recorder{new Recorder()};
};

// ---- keeper ----

TEST_F(StrategyManagerTest, ContainerCountsAreClampedAndNamedInOrder) {
    struct Case {
        int32_t count;
        size_t made;
    };
    // A count of 0 selects the default of 3, a negative one is raised to 1, and 100 is cut to 64.
    // Each case uses a new keeper, so containers do not add up between cases.
    for (const Case& c : {Case{0, 3}, Case{1, 1}, Case{-5, 1}, Case{100, 64}}) {
        SCOPED_TRACE(c.count);
        algo::StrategyKeeper keeper(res.name);
        EXPECT_EQ(keeper.getIdleContainer(), nullptr);
        keeper.initContainer(c.count);
        const auto containers = keeper.getContainers();
        ASSERT_EQ(containers.size(), c.made);
        for (size_t i = 0; i < containers.size(); ++i) {
            EXPECT_EQ(containers[i]->getContainerId(), "et_container_" + std::to_string(i));
        }
        // All containers are empty at this point, and a tie goes to the first.
        EXPECT_EQ(keeper.getIdleContainer(), containers[0]);
        // The test deletes the containers itself, so the keeper must not be asked for them after
        // this loop.
        for (auto* container : containers) delete container;
    }
}

TEST_F(StrategyManagerTest, InitStrategyFillsTheLeastLoadedContainerAndAppliesAutoStart) {
    EXPECT_EQ(manager->initStrategy(info("S0")), 311);  // no container yet
    manager->initContainer(2);
    const auto containers = manager->getContainers();

    struct Case {
        const char* id;
        bool autoStart;
        int32_t stateBefore;
        int32_t stateAfter;
        size_t container;
    };
    // The cases build on each other because the load accumulates: S1 takes container 0 on a tie,
    // S2 the empty container 1, S3 container 0 on a tie again, and S4 container 1, which then
    // holds one against two. Auto start turns stopped into running, its absence turns running into
    // stopped, and a paused strategy stays paused even with auto start.
    const Case cases[] = {
        {"S1", true, algo::SS_STOPPED, algo::SS_RUNNING, 0},
        {"S2", false, algo::SS_RUNNING, algo::SS_STOPPED, 1},
        {"S3", true, algo::SS_PAUSED, algo::SS_PAUSED, 0},
        {"S4", false, algo::SS_STOPPED, algo::SS_STOPPED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        algo::StrategyInfo made = info(c.id, c.autoStart);
        made.dynamicRun.state = c.stateBefore;
        EXPECT_EQ(manager->initStrategy(made), 0);
        algo::Strategy* strategy = listed(c.id);
        ASSERT_NE(strategy, nullptr);
        EXPECT_EQ(strategy->getState(), c.stateAfter);
        EXPECT_EQ(strategy->getContainer(), containers[c.container]);
    }
    // An id in use, listed or kept, is refused before anything is built.
    EXPECT_EQ(manager->initStrategy(info("S1")), 311);
    manager->addStrategyInfo("u1", info("S9"));
    EXPECT_EQ(manager->initStrategy(info("S9")), 311);
    EXPECT_EQ(listed("S9"), nullptr);
}

TEST_F(StrategyManagerTest, InstancesAreKeptPerUserInIdOrderAndFilteredByTemplate) {
    // The marker id shows that a failed lookup leaves the caller's object as it was.
    algo::StrategyInfo out = info("untouched");
    EXPECT_EQ(manager->getStrategyInfo("nope", out), 300);
    EXPECT_EQ(out.staticConf.id, "untouched");

    // Adding in the order S3, S1, S2 makes sure that the sorted result does not come from
    // insertion order. Only S2 uses T2, so that filter must give exactly one entry.
    for (const char* id : {"S3", "S1", "S2"}) {
        algo::StrategyInfo made = info(id);
        made.staticConf.templateId = std::string(id) == "S2" ? "T2" : "T1";
        manager->addStrategyInfo("u1", made);
    }
    std::vector<std::string> ids;
    // An empty template id means no filter.
    for (const auto& kept : manager->getStrategyInfoByUserId("u1", "")) ids.push_back(kept.staticConf.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S2", "S3"}));
    ASSERT_EQ(manager->getStrategyInfoByUserId("u1", "T2").size(), 1u);
    EXPECT_TRUE(manager->getStrategyInfoByUserId("u2", "").empty());
    EXPECT_EQ(manager->getStrategyInfo("S2", out), 0);
    EXPECT_EQ(out.staticConf.templateId, "T2");
}

TEST_F(StrategyManagerTest, AccountsMapTheirStrategiesAndClearingOneAccountKeepsTheOthers) {
    algo::StrategyInfo both = info("S1");
    // Account ids are the user and the market joined by a dash, so two markets put S1 under both
    // u1-CS and u1-HK.
    both.staticConf.markets = {"CS", "HK"};
    manager->addStrategyInfo("u1", both);
    manager->associateStrategyWithAccount(both);
    algo::StrategyInfo none = info("S2");  // no markets: nothing associated
    manager->associateStrategyWithAccount(none);

    // The third set starts with an entry because a lookup for an account without strategies must
    // leave the set alone. For the same reason cs and hk are emptied by hand before they are read
    // again.
    std::set<std::string> cs, hk, sj{"kept"};
    manager->getStrategyIdsByAccountId("u1-CS", cs);
    manager->getStrategyIdsByAccount("u1-HK", hk);
    manager->getStrategyIdsByAccountId("u1-SJ", sj);
    EXPECT_EQ(cs, std::set<std::string>{"S1"});
    EXPECT_EQ(hk, std::set<std::string>{"S1"});
    EXPECT_EQ(sj, std::set<std::string>{"kept"});

    // Clearing one account drops the strategy's stored information altogether, yet the other
    // account goes on listing its id. A caller that takes ids from u1-HK must therefore expect
    // getStrategyInfo to return 300 for them.
    manager->clearAccountStrategy("u1-CS");
    algo::StrategyInfo out;
    EXPECT_EQ(manager->getStrategyInfo("S1", out), 300);
    EXPECT_TRUE(manager->getStrategyInfoByUserId("u1", "").empty());
    cs.clear();
    hk.clear();
    manager->getStrategyIdsByAccountId("u1-CS", cs);
    manager->getStrategyIdsByAccountId("u1-HK", hk);
    EXPECT_TRUE(cs.empty());
    EXPECT_EQ(hk, std::set<std::string>{"S1"});
}

TEST_F(StrategyManagerTest, AccountResetDependsOnRunModeAndLivingStrategies) {
    EXPECT_FALSE(manager->resetAccountStrategy(""));
    EXPECT_TRUE(manager->resetAccountStrategy("u1-CS"));  // no strategies: nothing sent
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_DEL_BY_ID_REQ).empty());

    // Fills the tables and the account association without building a strategy, so the reset has
    // to work from the stored state alone.
    auto keep = [&](const std::string& id, int32_t state) {
        algo::StrategyInfo made = info(id);
        made.staticConf.markets = {"CS"};
        made.dynamicRun.state = state;
        manager->addStrategyInfo("u1", made);
        manager->associateStrategyWithAccount(made);
    };
    keep("S1", algo::SS_RUNNING);
    keep("S2", algo::SS_TERMINATED);

    // Run mode 3 refuses the reset and sends nothing. It has to be tried before mode 2, because a
    // successful reset leaves the account empty.
    algo::GlobalConfig::getInstance()->setRunMode(3);
    EXPECT_FALSE(manager->resetAccountStrategy("u1-CS"));
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_TERMINATE_REQ).empty());
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_DEL_BY_ID_REQ).empty());

    algo::GlobalConfig::getInstance()->setRunMode(2);
    EXPECT_TRUE(manager->resetAccountStrategy("u1-CS"));
    const auto terminate = recorder->of(algo::EN_STRATEGY_TERMINATE_REQ);
    // S2 is already terminated, so only S1 gets a terminate request, while the delete request and
    // the run log deletion go out for both: one against two.
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(terminate[0]->getTag(), "S1");
    EXPECT_TRUE(terminate[0]->getObject<algo::StrategyId>().forceTerminate);
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_DEL_BY_ID_REQ).size(), 2u);
    EXPECT_EQ(recorder->of(algo::EN_RUN_LOG_MSG_DELETE).size(), 2u);
    std::set<std::string> left;
    manager->getStrategyIdsByAccountId("u1-CS", left);
    EXPECT_TRUE(left.empty());
}

// ---- templates ----

TEST_F(StrategyManagerTest, AnalyzerTemplatesArePerUserAndGuardedWhileATemplateListsThem) {
    algo::AnalyzerTemplate ma, out;
    ma.name = "ma";
    EXPECT_EQ(manager->addAnalyzerTemplate("u1", ma, out), 0);
    // The creation time equals a fixed test constant, which allows an exact comparison.
    EXPECT_EQ(out.createTime, strategy_books::kNowMs);
    // Names are unique per user: a second "ma" is refused for u1 but accepted for u2.
    EXPECT_EQ(manager->addAnalyzerTemplate("u1", ma, out), 328);
    EXPECT_EQ(manager->addAnalyzerTemplate("u2", ma, out), 0);

    algo::AnalyzerTemplate other;
    other.name = "other";
    // Without the create flag, amending an unknown name fails with 301; with it, the same call
    // stores the analyzer.
    EXPECT_EQ(manager->amendAnalyzerTemplate("u1", other, false), 301);
    EXPECT_EQ(manager->amendAnalyzerTemplate("u1", other, true), 0);
    // Amending with create stores it without listing it for the user.
    EXPECT_EQ(manager->getAnalyzerTemplateByUserId("u1", true).size(), 1u);
    EXPECT_TRUE(manager->getAnalyzerTemplateByUserId("u3", true).empty());

    algo::StrategyInfo withMa = info("T"), stored, second;
    withMa.staticConf.analyzerNames = {"ma"};
    // The template information names u1 as its user, so adding it for u2 is refused and nothing is
    // stored, even though u2 has an analyzer called "ma" too.
    EXPECT_EQ(manager->addStrategyTemplate("u2", withMa, stored), 111);
    EXPECT_TRUE(manager->getStrategyTemplateByUserId("u2").empty());
    EXPECT_EQ(manager->addStrategyTemplate("u1", withMa, stored), 0);
    // The same content may be added twice. The given id "T" is replaced by a generated one each
    // time, so these are two separate templates.
    EXPECT_EQ(manager->addStrategyTemplate("u1", withMa, second), 0);
    EXPECT_TRUE(endsWith(stored.staticConf.id, "ST"));
    EXPECT_NE(stored.staticConf.id, second.staticConf.id);

    // Both templates list "ma", so the deletion is refused until the loop below has taken the name
    // out of each of them.
    EXPECT_EQ(manager->delAnalyzerTemplate("u1", "ma"), 330);
    EXPECT_EQ(manager->delAnalyzerTemplate("u2", "ma"), 0);  // u2's templates list nothing
    for (algo::StrategyInfo* amended : {&stored, &second}) {
        amended->staticConf.analyzerNames.clear();
        EXPECT_EQ(manager->amendStrategyTemplate("u1", *amended), 0);
    }
    EXPECT_EQ(manager->delAnalyzerTemplate("u1", "ma"), 0);
    // Deleting a name that was never added counts as success, so a repeated delete does no harm.
    EXPECT_EQ(manager->delAnalyzerTemplate("u1", "never"), 0);
    algo::StrategyInfo unknown = info("nope-ST");
    // Unlike analyzers amended with the create flag, an unknown template is not created by
    // amending it; the count below stays at two.
    EXPECT_EQ(manager->amendStrategyTemplate("u1", unknown), 302);
    EXPECT_EQ(manager->getStrategyTemplateByUserId("u1").size(), 2u);
}

TEST_F(StrategyManagerTest, TemplateRequestsAnswerOnceAndReachOnlyTheRequestersTemplates) {
    // The manager has to be initialised before requests sent through the hub can be answered;
    // tests that call its methods directly do without this.
    ASSERT_TRUE(manager->init());
    for (int32_t id : std::initializer_list<int32_t>{616, 618, 620, 622, 631, 633, 637, algo::EN_STRATEGY_ANALYZER_UPDATE,
                       algo::EN_STRATEGY_ANALYZER_DEL_BY_ID, algo::EN_STRATEGY_TEMPLATE_UPDATE}) {
        hub()->subscribe(recorder, id, "", 0, "");
    }
    // Sends one request and returns the code of its answer, whose id is the request's id plus one.
    // The recorder is cleared first, so whatever a test reads after send() belongs to that request
    // alone. A missing answer fails the size check and gives -1, which keeps codeOf from being
    // called without an event.
    auto send = [&](int32_t id, const std::string& user, auto payload) {
        recorder->clear();
        kiv::EventPtr event = request(id, user);
        event->setObject(payload);
        hub()->sendEvent(event);
        const auto answers = recorder->of(id + 1);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? -1 : codeOf(answers[0]);
    };
    algo::AnalyzerTemplate ma;
    ma.name = "ma";
    ma.userId = "u2";  // the requester's name is what counts
    EXPECT_EQ(send(algo::EN_STRATEGY_ANALYZER_ADD_REQ, "u1", ma), 0);
    ASSERT_EQ(recorder->of(algo::EN_STRATEGY_ANALYZER_UPDATE).size(), 1u);
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_ANALYZER_UPDATE)[0]->getUserId(), "u1");
    // The analyzer was stored for u1 despite the u2 in its payload, so u2 has nothing to amend,
    // and no update is published.
    EXPECT_EQ(send(algo::EN_STRATEGY_ANALYZER_AMEND_REQ, "u2", ma), 301);
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_ANALYZER_UPDATE).empty());

    algo::StrategyInfo mine = info("T");
    mine.dynamicRun.dynamicInsts.clear();  // checked against the global resource, which has no users
    EXPECT_EQ(send(algo::EN_STRATEGY_TEMPLATE_ADD_REQ, "u2", mine), 111);
    // A refused add answers with an empty id, since no id was assigned.
    EXPECT_TRUE(recorder->of(631)[0]->getObject<algo::StrategyId>().id.empty());
    EXPECT_EQ(send(algo::EN_STRATEGY_TEMPLATE_ADD_REQ, "u1", mine), 0);
    const std::string templateId = recorder->of(631)[0]->getObject<algo::StrategyId>().id;
    EXPECT_TRUE(endsWith(templateId, "ST"));
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_TEMPLATE_UPDATE).size(), 1u);

    mine.staticConf.id = "missing";
    EXPECT_EQ(send(algo::EN_STRATEGY_TEMPLATE_AMEND_REQ, "u1", mine), 302);
    // A failed amend, in contrast to a failed add, returns the id that was asked for.
    EXPECT_EQ(recorder->of(633)[0]->getObject<algo::StrategyId>().id, "missing");
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_TEMPLATE_UPDATE).empty());

    // Having no templates is not an error: u2 gets code 0 and an empty list.
    EXPECT_EQ(send(algo::EN_STRATEGY_TEMPLATE_GET_BY_USERID_REQ, "u2", kiv::EVEmpty()), 0);
    EXPECT_TRUE(recorder->of(637)[0]->getObject<algo::StrategyInfoList>().strategies.empty());
    EXPECT_EQ(send(algo::EN_STRATEGY_ANALYZER_GET_BY_USERID_REQ, "u1", kiv::EVEmpty()), 0);
    EXPECT_EQ(recorder->of(622)[0]->getObject<algo::AnalyzerTemplateList>().analyzerTemplates.size(), 1u);
    algo::AnalyzerId byName;
    byName.name = "ma";
    EXPECT_EQ(send(algo::EN_STRATEGY_ANALYZER_DEL_BY_ID_REQ, "u1", byName), 0);
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_ANALYZER_DEL_BY_ID).size(), 1u);
}

// ---- requests ----

TEST_F(StrategyManagerTest, InstanceCreationGetsAFreshIdAndAnswersOnlyTheRequester) {
    ASSERT_TRUE(manager->init());
    struct Case {
        int32_t runMode;
        bool autoStart;
        const char* suffix;
        size_t updates;
    };
    // The run mode decides the id's suffix: mode 2 gives "S" and mode 3 gives "SR". The last value
    // is a lower bound for the published updates, so 0 makes no demand on the auto-started case.
    for (const Case& c : {Case{2, false, "S", 1}, Case{2, true, "S", 0}, Case{3, false, "SR", 1}}) {
        SCOPED_TRACE(c.suffix);
        recorder->clear();
        algo::GlobalConfig::getInstance()->setRunMode(c.runMode);
        kiv::EventPtr create = request(algo::EN_STRATEGY_INSTANCE_CREATE_REQ, "u1");
        algo::StrategyInstanceCreateReq payload;
        // The given id must not survive: "T-given" has neither the digit nor the suffix checked
        // below.
        payload.strategyInfo = info("T-given", c.autoStart, "");  // empty user: the requester
        // Symbols in the static list only: the description check runs on the global resource.
        payload.strategyInfo.staticConf.instruments = payload.strategyInfo.dynamicRun.dynamicInsts;
        payload.strategyInfo.dynamicRun.dynamicInsts.clear();
        create->setObject(payload);
        hub()->sendEvent(create);

        const auto answers = recorder->of(668);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(codeOf(answers[0]), 0);
        EXPECT_EQ(answers[0]->getUserId(), "u1");
        const std::string id = answers[0]->getObject<algo::StrategyId>().id;
        EXPECT_TRUE(endsWith(id, c.suffix)) << id;
        // Finding the answered id in a container proves that the strategy was really built, not
        // just acknowledged.
        ASSERT_NE(listed(id), nullptr);
        // The manager's 654 for a stopped strategy; a started one publishes its own.
        EXPECT_GE(recorder->of(algo::EN_STRATEGY_UPDATE).size(), c.updates);
        // Markets come from the symbols' reference data.
        std::set<std::string> ids;
        manager->getStrategyIdsByAccountId("u1-CS", ids);
        // The account keeps the strategies of the earlier cases, so the check looks for this id
        // and does not compare the whole set.
        EXPECT_EQ(ids.count(id), 1u);
    }
    EXPECT_TRUE(endsWith(algo::IdGenEx::getInstance()->nextStrategyTemplateId(), "ST"));
}

TEST_F(StrategyManagerTest, EveryRequestGetsOneAnswerWithItsCode) {
    ASSERT_TRUE(manager->init());
    algo::StrategyInfo kept = info("S1");
    // S1 is only kept in the tables, which is enough for the by-id and list requests.
    manager->addStrategyInfo("u1", kept);

    auto byId = [&](const std::string& id, const std::string& user = "u1") {
        kiv::EventPtr event = request(algo::EN_STRATEGY_GET_BY_ST_ID_REQ, user);
        algo::StrategyId payload;
        payload.id = id;
        event->setObject(payload);
        return event;
    };
    // Requests of a remote session: the serving side stamped its user and client id.
    auto remote = [](kiv::EventPtr event) {
        // The client id is what marks a request as remote. The same settlement from u1 succeeds
        // without it and is refused with it.
        event->setClientId(7);
        return event;
    };
    kiv::EventPtr otherUser = remote(request(algo::EN_STRATEGY_INSTANCE_CREATE_REQ, "u1"));
    algo::StrategyInstanceCreateReq forOther;
    forOther.strategyInfo = info("X", false, "u2");
    otherUser->setObject(forOther);
    kiv::EventPtr settle = request(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "u1");
    settle->setObject(algo::StrategyId());
    kiv::EventPtr remoteSettle = remote(request(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "u1"));
    remoteSettle->setObject(algo::StrategyId());
    // A settlement from a session is accepted because of the platform entry in its extend
    // parameters; the name svc is not among the users added in SetUp.
    kiv::EventPtr platformSettle = remote(request(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "svc"));
    platformSettle->setObject(algo::StrategyId());
    platformSettle->getExtendParam()["PLATFORM"] = "1";

    struct Case {
        const char* name;
        kiv::EventPtr event;
        int32_t answerId;
        int32_t code;
    };
    // A missing strategy gives 300, whether the id is empty or unknown, while one that exists but
    // belongs to someone else gives 111: S1 is u1's, so u2's session is refused.
    const Case cases[] = {
        {"list", request(algo::EN_STRATEGY_GET_BY_USERID_REQ, "u1"), 647, 0},
        {"by id", byId("S1"), 671, 0},
        {"empty id", byId(""), 671, 300},
        {"unknown id", byId("S7"), 671, 300},
        {"settle", settle, 613, 0},
        {"for another user", otherUser, 668, 111},
        {"own strategy from a session", remote(byId("S1")), 671, 0},
        {"another user's strategy", remote(byId("S1", "u2")), 671, 111},
        {"settle from a user session", remoteSettle, 613, 111},
        {"settle from a platform service", platformSettle, 613, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        // Calling onEvent directly goes around the hub, so even a user's remote settlement reaches
        // the manager and gets a refusal as its answer.
        manager->onEvent(c.event);  // as the channel delivers it
        const auto answers = recorder->of(c.answerId);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(codeOf(answers[0]), c.code);
        // The request id ties the answer to this very request, which the answer's event id alone
        // could not do.
        EXPECT_EQ(answers[0]->getObject<kiv::EVRsp>().requestId, c.event->getObject<kiv::EVReq>().requestId);
    }
    recorder->clear();
    hub()->sendEvent(request(algo::EN_STRATEGY_GET_BY_USERID_REQ, "u1"));
    const auto list = recorder->of(647);
    ASSERT_EQ(list.size(), 1u);
    // The refused creation for u2 left nothing behind, so u1's list holds just S1.
    ASSERT_EQ(list[0]->getObject<algo::StrategyInfoList>().strategies.size(), 1u);
}

}  // namespace
