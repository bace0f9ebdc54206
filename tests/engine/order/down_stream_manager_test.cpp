// The order router's set-up: adaptors by match kind and market, the "backtest" commission
// manager, the adaptor lookups, the trade-account operations, the volume ratio and the state
// report. Test adaptors stand under the back-test adaptors' class names and a counting double
// under "SimpleCommissionManager".

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_manager.h"
#include "framework/event/remote_session_server.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/engine_fixture.h"
#include "support/order/recording_adaptor.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;
using order_test::RecordingAdaptor;

// A recording adaptor whose day-end settlement is written down in one list shared by all,
// so the order across adaptors shows; `failSettlement` makes it throw.
class SettlingAdaptor : public RecordingAdaptor {
  public:
    using RecordingAdaptor::RecordingAdaptor;
    // One list for all instances, and it outlives a test, so the fixture's SetUp has to clear it.
    static std::vector<std::string>& settled() {
        static std::vector<std::string> names;
        return names;
    }
    using RecordingAdaptor::doDailySettlement;
    // The name is written down before the throw, so an adaptor whose settlement fails still
    // appears in the list at its place in the pass.
    void doDailySettlement(int32_t) override {
        settled().push_back(getName());
        if (failSettlement) throw std::runtime_error("settlement failed");
    }
    bool failSettlement = false;
};

// Every adaptor the factory made in this test, by class name.
std::vector<std::pair<std::string, RecordingAdaptor*>>& made() {
    // The pointers do not own the adaptors; the router holds those. An entry is usable just as
    // long as its router lives, which is why SetUp empties the list before each test.
    static std::vector<std::pair<std::string, RecordingAdaptor*>> adaptors;
    return adaptors;
}

// The factory creates the instance inside the router's set-up, out of the test's reach, so the
// init count and the init result are static. A test can then choose the result beforehand and read
// the count afterwards.
class CountingCommission : public algo::ICommissionManager {
  public:
    static inline std::atomic<int> inits{0};
    static inline bool initResult = true;
    bool init() override {
        ++inits;
        return initResult;
    }
    void calculate(const algo::OrderWrapperPtr&, const algo::ExecutionWrapperPtr&) override {}
    double estimate(const std::string&, double) override { return 0; }
    void setRate(double value) override { rate = value; }
    double rate = 0.0002;
};

// The factories are process-wide singletons, so these creators replace whatever stood under the
// same names. CF gets a tick adaptor but no daily-bar one, and the failure test for an unknown
// market depends on that gap.
void registerTestClasses() {
    auto* adaptors = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance();
    for (const char* name : {"CSBackTestTickAdaptor", "CSBackTestMinBarAdaptor", "CSBackTestDailyBarAdaptor",
                             "CFBackTestTickAdaptor"}) {
        // `name` is captured by value because the creator runs long after the loop has ended. It
        // points to a string literal, which stays valid for the whole run.
        adaptors->registerCreator(name, [name] {
            auto* adaptor = new SettlingAdaptor(name);
            made().emplace_back(name, adaptor);
            return adaptor;
        });
    }
    // Created, but refuses init.
    adaptors->registerCreator("HKBackTestTickAdaptor", [] {
        // Not entered in made(), so tests see this adaptor through the router's log and its empty
        // adaptor map.
        auto* adaptor = new RecordingAdaptor("HK");
        adaptor->initResult = false;
        return adaptor;
    });
    kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->registerCreator(
        "SimpleCommissionManager", [] { return new CountingCommission; });
}

// Each test gets a new fixture object and so a new router. The router is built before SetUp runs,
// yet the test classes registered in SetUp still take effect, because adaptors and the commission
// manager are created in init(), which a test calls later.
class DownStreamManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerTestClasses();
        made().clear();
        SettlingAdaptor::settled().clear();
        // Static members keep their values from one test to the next, so both are reset here.
        CountingCommission::inits = 0;
        CountingCommission::initResult = true;
        engine_fixture::loadFixture();
        // Delivered on the publishing thread.
        kiv::EventManager::getInstance()->getSessionServer(resName)->setSingleMode(true);
    }

    algo::DownStreamConf conf(std::vector<std::string> markets, int32_t interval) {
        return algo::DownStreamConf{std::move(markets), interval};
    }

    // The test's name is part of the resource name, so tests do not share a session server or a
    // clock. It must stay declared above `router`, since members are initialised in declaration
    // order and the router is built from it.
    const std::string resName = "res-router-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    algo::GlobalConfigGuard settings;
    algo::DownStreamManager router{resName};
};

// The match is on exact intervals, not ranges: 120 lies between 60 and 300, both minute bars, and
// still has no kind. An empty kind means the interval is unsupported.
TEST_F(DownStreamManagerTest, MatchKindsByInterval) {
    const std::pair<int32_t, const char*> kinds[] = {{0, "Tick"},     {60, "MinBar"},  {300, "MinBar"},
                                                     {900, "MinBar"}, {1800, "MinBar"}, {3600, "MinBar"},
                                                     {86400, "DailyBar"}, {120, ""},    {7200, ""},
                                                     {-1, ""},        {1, ""}};
    for (const auto& [interval, kind] : kinds) EXPECT_EQ(algo::matchKindOf(interval), kind) << interval;
    Tavrin::StrategyOption option;
    option.match_interval = 300;
    // The option supplies the interval alone; the market list defaults to CS.
    const algo::DownStreamConf fromOption = algo::defaultBackTestDownStreamConf(option);
    EXPECT_EQ(fromOption.markets, std::vector<std::string>{"CS"});
    EXPECT_EQ(fromOption.matchInterval, 300);
}

TEST_F(DownStreamManagerTest, MinuteBarsMakeTheMinBarAdaptorListenedToByTheRouter) {
    LogTail log;
    // The class name is put together from market and match kind: CS with 300, a minute-bar
    // interval, gives CSBackTestMinBarAdaptor.
    ASSERT_TRUE(router.init(conf({"CS"}, 300)));
    ASSERT_EQ(made().size(), 1u);
    EXPECT_EQ(made()[0].first, "CSBackTestMinBarAdaptor");
    ASSERT_EQ(router.adaptors().size(), 1u);
    RecordingAdaptor* adaptor = made()[0].second;
    EXPECT_EQ(router.adaptors().at("CS").get(), adaptor);
    // The router registers itself as the sole listener, which is how order reports and state
    // changes of the adaptor get back to it.
    EXPECT_EQ(adaptor->listeners, (std::set<algo::IDownStreamListener*>{&router}));
    EXPECT_EQ(adaptor->calls(), std::vector<std::string>{"init " + resName + " params=0"});
    EXPECT_EQ(log.error(), "");
}

TEST_F(DownStreamManagerTest, UnsupportedIntervalsAreRefusedWithTheirNumber) {
    for (int32_t interval : {120, -1}) {
        SCOPED_TRACE(interval);
        // A router keeps the result of its first init, so each interval needs a fresh one, under
        // its own resource name.
        algo::DownStreamManager fresh(resName + std::to_string(interval));
        LogTail log;
        EXPECT_FALSE(fresh.init(conf({"CS"}, interval)));
        EXPECT_EQ(LogTail::count(log.error(), "|exception:[ENO_PARAM_UNSUPPORTED]Module [Local BT] unsupported match type[" +
                                                  std::to_string(interval) + "]\n"),
                  1u);
        EXPECT_TRUE(fresh.adaptors().empty());
    }
    // The refusal comes before any test adaptor is created, so there is nothing to take down.
    EXPECT_TRUE(made().empty());
}

TEST_F(DownStreamManagerTest, AnUnknownMarketFailsTheSetUpAndEarlierMarketsStay) {
    LogTail log;
    // Markets are set up in the order given. CS with 86400 finds its daily-bar adaptor, then CF
    // asks for CFBackTestDailyBarAdaptor, which is not registered, and init fails without undoing
    // CS.
    EXPECT_FALSE(router.init(conf({"CS", "CF"}, 86400)));
    EXPECT_EQ(LogTail::count(log.logic(), "|init CFBackTestDailyBarAdaptor fail\n"), 1u);
    ASSERT_EQ(router.adaptors().size(), 1u);
    EXPECT_EQ(router.adaptors().count("CS"), 1u);
    EXPECT_EQ(router.getDefaultCommissionManager(), nullptr);  // the set-up stopped before it

    // An adaptor that refuses init is dropped the same way.
    algo::DownStreamManager refused(resName + "-hk");
    LogTail refusal;
    // Interval 0 is the tick kind, so this reaches HKBackTestTickAdaptor. Creation succeeds here
    // and init fails, but the log line is the same as for a class that does not exist.
    EXPECT_FALSE(refused.init(conf({"HK"}, 0)));
    EXPECT_EQ(LogTail::count(refusal.logic(), "|init HKBackTestTickAdaptor fail\n"), 1u);
    EXPECT_TRUE(refused.adaptors().empty());
}

TEST_F(DownStreamManagerTest, OutsideTheLocalBackTestNothingIsSetUpAndNothingLogged) {
    // The run mode is read when init is called, so changing it after the router was built is
    // enough. Both set-up calls then answer false silently, which a caller cannot tell from a
    // failure except by the missing log line.
    algo::GlobalConfig::getInstance()->setRunMode(3);
    LogTail log;
    EXPECT_FALSE(router.init(conf({"CS"}, 0)));
    EXPECT_FALSE(router.initCommissionManager());
    EXPECT_TRUE(router.adaptors().empty());
    EXPECT_TRUE(made().empty());
    EXPECT_EQ(CountingCommission::inits, 0);
    EXPECT_EQ(log.logic(), "");
    EXPECT_EQ(log.error(), "");
}

TEST_F(DownStreamManagerTest, ARepeatedMarketKeepsItsFirstAdaptorAndInitRunsOnce) {
    LogTail log;
    ASSERT_TRUE(router.init(conf({"CS", "CF", "CS"}, 0)));
    // The second "CS" is noticed before an adaptor is created for it, so three markets give two
    // adaptors.
    ASSERT_EQ(made().size(), 2u);
    EXPECT_EQ(router.adaptors().at("CS").get(), made()[0].second);
    EXPECT_EQ(LogTail::count(log.logic(), "market repetition, first adaptor kept!market:CS"), 1u);

    // A second init changes nothing: one set of adaptors, one subscription, the first result.
    EXPECT_TRUE(router.init(conf({"HK"}, 0)));
    EXPECT_EQ(made().size(), 2u);
    EXPECT_EQ(CountingCommission::inits, 1);
    EXPECT_EQ(LogTail::count(log.logic(), "down stream manager init again, kept first result=1"), 1u);
    LogTail delivered;
    kiv::EventPtr update = kiv::createEvent(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT, "", "");
    // The handler writes one error line each time it runs, so a count of 1 proves a single
    // subscription. Had the second init subscribed again, the same event would have left two
    // lines.
    kiv::EventManager::getInstance()->getSessionServer(resName)->sendEvent(update);
    EXPECT_EQ(LogTail::count(delivered.error(), "|update tradeAccount fail!tradeAccount="), 1u);
}

TEST_F(DownStreamManagerTest, AdaptorLookupsByOrderMarketAndSymbol) {
    ASSERT_TRUE(router.init(conf({"CS", "CF"}, 0)));
    auto order = order_test::order("O1", "u1-CS", "S1", "RB2103.CF", algo::OST_PENDING_NEW);
    // The order lookup goes by this field, so it is set explicitly to the market whose adaptor is
    // expected.
    order->order.baseOrder.marketName = "CF";
    EXPECT_EQ(router.getAdaptor(order), router.adaptors().at("CF"));
    auto elsewhere = order_test::order("O2", "u1-HK", "S1", "00700.HK", algo::OST_PENDING_NEW);
    elsewhere->order.baseOrder.marketName = "HK";
    {
        // Shows that the lookup also works for a caller that already holds the router's mutex.
        kiv::RZ_ThreadRecMutex::Lock guard(router.mutex());
        EXPECT_EQ(router.getAdaptor(elsewhere), nullptr);
    }
    // Stamped all the same.
    EXPECT_EQ(elsewhere->order.baseOrder.tradeAccount, "TC_SIM-BACKTEST");
    // The same two parts that tradeAccount joins with a hyphen, TC_SIM and BACKTEST, are also
    // stored separately on the wrapper. This happens even though no adaptor was found for HK.
    EXPECT_EQ(elsewhere->tradeChannel, algo::TC_SIM);
    EXPECT_EQ(elsewhere->tradeAccountName, "BACKTEST");

    EXPECT_EQ(router.getAdaptorByMarket("CS"), router.adaptors().at("CS"));
    EXPECT_EQ(router.getAdaptorByMarket("HK"), nullptr);
    EXPECT_EQ(router.getAdaptorBySymbol("600000.CS"), router.adaptors().at("CS"));
    // The suffix does not decide: CS has an adaptor, but a symbol that is absent from the
    // reference data has no market to look up and yields null.
    EXPECT_EQ(router.getAdaptorBySymbol("nope.CS"), nullptr);
    // By the reference data's marketName ("PRD"), not its trade market ("CF").
    EXPECT_EQ(router.getAdaptorBySymbol("RB.PRD"), nullptr);
}

// A replayed quote's adaptor is kept by its symbol id, and looked up again once the reference
// data change: a symbol gone from them reaches no adaptor.
TEST_F(DownStreamManagerTest, AQuoteReachesTheAdaptorOfItsSymbolsMarketAsItIsNow) {
    ASSERT_TRUE(router.init(conf({"CS", "CF"}, 0)));
    algo::Quote quote;
    quote.symbol = "600000.CS";
    quote.symbolId = kiv::RZ_SymbolIds::idOf(quote.symbol);
    EXPECT_EQ(router.getAdaptorOfQuote(quote), router.adaptors().at("CS"));
    // Asked twice on purpose, so that the second answer can come from the entry kept by the first.
    EXPECT_EQ(router.getAdaptorOfQuote(quote), router.adaptors().at("CS"));
    algo::Quote unknown;
    unknown.symbol = "nope.CS";
    // idOf gives an id to an unknown symbol as well, so having an id does not mean that the symbol
    // has a market.
    unknown.symbolId = kiv::RZ_SymbolIds::idOf(unknown.symbol);
    EXPECT_EQ(router.getAdaptorOfQuote(unknown), nullptr);

    algo::DataBase db = basedata_fixture::makeDataBase();  // the next SetUp loads it as it was
    // Just the quote's own record is removed. The CS adaptor stays attached, so the null below can
    // come from the reference data alone.
    std::erase_if(db.refDatas, [&](const algo::RefData& record) { return record.symbol == quote.symbol; });
    engine_fixture::loadFixture(db);
    EXPECT_EQ(router.getAdaptorOfQuote(quote), nullptr);
    engine_fixture::loadFixture();
    // The null answer must not stick either: once the record is loaded again, the same quote with
    // the same id finds its adaptor.
    EXPECT_EQ(router.getAdaptorOfQuote(quote), router.adaptors().at("CS"));
    quote.symbolId = 0;  // without an id: the symbol's own look-up
    EXPECT_EQ(router.getAdaptorOfQuote(quote), router.adaptors().at("CS"));
}

TEST_F(DownStreamManagerTest, TradeAccountsWithoutAChannelAdaptorAreRefusedWithBothLines) {
    algo::TradeAccount account;
    account.id = "ta1";
    account.channel = algo::TC_CTP;
    account.password = "hunter2";
    std::string message;
    {
        LogTail log;
        // The router has not been set up yet, and no adaptor serves TC_CTP. Login answers
        // ENO_DO_NOT_SUPPORT while logout below answers ENO_DATA_NOT_READY for the same missing
        // adaptor, so callers must not expect one common code.
        EXPECT_EQ(router.tryLogin(account, message), Tavrin::ENO_DO_NOT_SUPPORT);
        const std::string logic = log.logic();
        const size_t find = logic.find("|find trade adaptor fail market-channel:TC_CTP\n");
        const size_t failed = logic.find("|get down stream adaptor failed! tradeAccount={");
        ASSERT_NE(find, std::string::npos);
        ASSERT_NE(failed, std::string::npos);
        // The line about the failed search comes first and the one naming the account second; the
        // test fixes this order as well as the texts.
        EXPECT_LT(find, failed);
        EXPECT_EQ(LogTail::count(log.error(), "|get down stream adaptor failed! tradeAccount={"), 1u);
        // The account is logged in full except for the password, which appears as asterisks. Both
        // halves are checked: the real value is absent and the mask is present.
        EXPECT_EQ(logic.find("hunter2"), std::string::npos);
        EXPECT_NE(logic.find("\"password\": \"******\""), std::string::npos);
    }
    {
        LogTail log;
        EXPECT_EQ(router.tryLogOut(account, message), Tavrin::ENO_DATA_NOT_READY);
        EXPECT_EQ(LogTail::count(log.logic(), "|find trade adaptor fail market-channel:TC_CTP\n"), 1u);
        EXPECT_EQ(LogTail::count(log.error(), "|get down stream adaptor failed! tradeAccount="), 1u);
    }
    EXPECT_EQ(message, "");
    EXPECT_FALSE(router.initTradeAccount(account));

    // 158 on "et_downstream" reaches its handler once the router is set up.
    ASSERT_TRUE(router.init(conf({"CS"}, 0)));
    LogTail log;
    kiv::EventPtr update = kiv::createEvent(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT, "", "");
    update->setObject(account);
    kiv::EventManager::getInstance()->getSessionServer(resName)->sendEvent(update);
    // The update itself still fails for lack of a channel adaptor. Its error line serves as proof
    // that the event reached the handler, with the account attached as the event's object.
    EXPECT_EQ(LogTail::count(log.error(), "|update tradeAccount fail!tradeAccount={"), 1u);
    EXPECT_EQ(log.logic().find("hunter2"), std::string::npos);
}

// 158 carries a channel login: the router takes it in process and from a platform-service
// session only; any other session's is dropped with its line before the handler runs.
TEST_F(DownStreamManagerTest, TradeAccountUpdatesAreTakenInProcessAndFromPlatformSessionsOnly) {
    ASSERT_TRUE(router.init(conf({"CS"}, 0)));
    algo::TradeAccount account;
    account.id = "ta1";
    account.channel = algo::TC_CTP;
    struct Case {
        const char* name;
        uint32_t clientId;  // 0: published in process
        const char* user;
        bool platform;
        bool taken;
    };
    // The first and last rows both have an empty user and differ in the client id, so an empty
    // user alone must not pass for an in-process event. The second and third rows both name a user
    // and differ in the platform mark as well as the id.
    const Case cases[] = {
        {"in process", 0, "", false, true},
        {"platform session", 9, "svc-1", true, true},
        {"a user's session", 7, "u1", false, false},
        {"a session without a user", 8, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        kiv::EventPtr update = kiv::createEvent(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT, "", c.user);
        update->setObject(account);
        // An in-process event is left as createEvent made it; just the remote rows get a client
        // id.
        if (c.clientId != 0) update->setClientId(c.clientId);
        if (c.platform) update->getExtendParam()[kiv::kPlatformParam] = "1";
        kiv::EventManager::getInstance()->getSessionServer(resName)->sendEvent(update);
        // No adaptor serves TC_CTP, so a taken update still fails in the handler and leaves this
        // line. It therefore counts handler runs: 1 when taken, 0 when dropped beforehand.
        EXPECT_EQ(LogTail::count(log.error(), "|update tradeAccount fail!tradeAccount="), c.taken ? 1u : 0u);
        const std::string refusal = "|trade account update from a remote session refused!clientId=" +
                                    std::to_string(c.clientId) + "|user=" + c.user + "\n";
        // The counterpart of the check above: each case leaves exactly one of the two lines, so an
        // update is neither dropped silently nor both refused and handled.
        EXPECT_EQ(LogTail::count(log.logic(), refusal), c.taken ? 0u : 1u);
    }
}

TEST_F(DownStreamManagerTest, BacktestCommissionIsCurrentAfterInit) {
    EXPECT_EQ(router.getDefaultCommissionManager(), nullptr);
    ASSERT_TRUE(router.init(conf({"CS"}, 86400)));
    algo::ICommissionManager* backtest = router.getCommissionManager("backtest");
    ASSERT_NE(backtest, nullptr);
    EXPECT_NE(dynamic_cast<CountingCommission*>(backtest), nullptr);
    EXPECT_EQ(router.getDefaultCommissionManager(), backtest);
    EXPECT_EQ(CountingCommission::inits, 1);

    LogTail log;
    EXPECT_EQ(router.getCommissionManager("x"), nullptr);
    // Choosing an unknown name fails and leaves the present default in place instead of clearing
    // it.
    EXPECT_FALSE(router.setDefaultCommissionManager("x"));
    EXPECT_EQ(router.getDefaultCommissionManager(), backtest);
    // Two lines, one from the direct lookup and one from setDefaultCommissionManager, which
    // reports the missing name in the same words.
    EXPECT_EQ(LogTail::count(log.logic(), "|getCommissionManager failed. no CommissionManager named x\n"), 2u);
    EXPECT_TRUE(router.setDefaultCommissionManager("backtest"));
}

TEST_F(DownStreamManagerTest, ACommissionManagerThatRefusesInitFailsTheSetUp) {
    // Must be set before init, which is when the manager is created and its own init is called.
    CountingCommission::initResult = false;
    LogTail log;
    EXPECT_FALSE(router.init(conf({"CS"}, 0)));
    // The failure is logged at two levels, first with the class that refused and then for the
    // set-up step as a whole.
    EXPECT_EQ(LogTail::count(log.logic(), "|commission monitor init failed!adaptor: SimpleCommissionManager\n"), 1u);
    EXPECT_EQ(LogTail::count(log.logic(), "|initCommissionManager failed.\n"), 1u);
    EXPECT_EQ(router.getDefaultCommissionManager(), nullptr);
    // Adaptors are attached before the commission manager is set up and are not rolled back, so a
    // failed init can leave a router with adaptors but no default commission manager.
    EXPECT_EQ(router.adaptors().size(), 1u);  // stays
}

TEST_F(DownStreamManagerTest, VolumeRatioStrategiesAndState) {
    ASSERT_TRUE(router.init(conf({"CS", "CF"}, 0)));
    router.setOrderVolumeRatio(true, 0.5);
    for (const auto& [name, adaptor] : made()) {
        EXPECT_TRUE(adaptor->volumeLimit);
        EXPECT_EQ(adaptor->volumeRatio, 0.5);
    }
    // With the limit off, the ratio passed along is ignored: 0.7 reaches no adaptor and the
    // earlier 0.5 stays.
    router.setOrderVolumeRatio(false, 0.7);
    for (const auto& [name, adaptor] : made()) {
        EXPECT_FALSE(adaptor->volumeLimit);
        EXPECT_EQ(adaptor->volumeRatio, 0.5);  // unchanged
    }
    router.registerStrategy("S7", algo::StrategyStaticConf());
    for (const auto& [name, adaptor] : made()) EXPECT_EQ(adaptor->calls().back(), "registerStrategy S7");

    LogTail log;
    RecordingAdaptor* cs = made()[0].second;
    cs->notifyState();  // up: nothing
    EXPECT_EQ(log.error(), "");
    // Setting the field alone tells nobody; the router learns of it through notifyState. It logs
    // the state and keeps the adaptor attached, so lookups by market still return it.
    cs->state = false;
    cs->notifyState();
    EXPECT_EQ(LogTail::count(log.error(), "|DownStreamAdaptor is down:  CSBackTestTickAdaptor\n"), 1u);
    EXPECT_EQ(router.getAdaptorByMarket("CS").get(), cs);  // still routed to
}

TEST_F(DownStreamManagerTest, TheDayEndPassSettlesEveryAdaptorInMarketOrderPastOneThatThrows) {
    ASSERT_TRUE(router.init(conf({"CS", "CF"}, 0)));
    ASSERT_EQ(made().size(), 2u);
    SettlingAdaptor* cf = nullptr;
    for (const auto& [name, adaptor] : made()) {
        // The downcast is valid because the creator registered under this name makes a
        // SettlingAdaptor. It is found by name so that the test does not lean on the order of
        // creation.
        if (name == "CFBackTestTickAdaptor") cf = static_cast<SettlingAdaptor*>(adaptor);
    }
    ASSERT_NE(cf, nullptr);
    cf->failSettlement = true;
    LogTail log;
    // CF is made to throw and also comes first in the pass, so CS can be settled just when the
    // exception is caught per adaptor and the pass goes on.
    router.doAdaptorDailySettlement();
    // Market order is the order of the names, not that of the init call: "CF" sorts before "CS"
    // although CS was given first.
    const std::vector<std::string> marketOrder = {cf->getName(), router.getAdaptorByMarket("CS")->getName()};
    EXPECT_EQ(SettlingAdaptor::settled(), marketOrder);
    EXPECT_EQ(LogTail::count(log.error(), "exception:settlement failed|daily settlement of adaptor "), 1u);
}

TEST_F(DownStreamManagerTest, CurrentTimeIsTheResourceClocks) {
    // The record is obtained under the router's own resource name, so the clock set here is the
    // one the router reads.
    algo::ResContainer* record = algo::ResManager::getInstance()->add(resName);
    // Simulated mode makes the clock hold the time it is given, so the exact comparison below
    // cannot be upset by time passing.
    record->clock->setMode(algo::Clock::kSimulated);
    record->clock->setTime(1700000000000);
    EXPECT_EQ(router.getCurrentTime(), 1700000000000);
}

}  // namespace
