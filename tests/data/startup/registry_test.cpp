// Start-up against the loopback login router and reference-data service: the data client's
// start by cache mode, the failure rows of each step, the older login path and a second start-up.

#include <gtest/gtest.h>

#include "data/download/download_proxy.h"

#include <json/reader.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/eno_codes.h"
#include "data/bar/kbar_data_imp.h"
#include "data/bar/kbar_zel_adapter.h"
#include "data/factor/factor_proxy.h"
#include "data/startup/bar_host.h"
#include "data/startup/global_registry.h"
#include "framework/event/event_factory.h"
#include "framework/event/framework_events.h"
#include "data/refdata/wex_exception.h"
#include "framework/codec/zel_stream.h"
#include "startup_doubles.h"
#include "support/data/basedata_fixture.h"
#include "support/rpc/rpc_test_servant.h"
#include "support/startup/json_document.h"
#include "support/startup/platform_standin.h"

namespace fs = std::filesystem;
using namespace startup_test;

namespace {

const std::string kUser = "u-startup";
const std::string kToken = "tok-Zq81-distinctive-9f3c";

// Logging is set up once a process; every start-up of this program logs here.
const std::string& logDir() {
    // A function-local static, so the directory is made on the first call and stays until the
    // process exits. The logs thus keep one path while each test's own cacheDir comes and goes.
    static TempDir dir;
    return dir.path();
}

// The program ends as a client should, with the release that stops the RPC client's threads
// before the loggers they write to go away at exit.
class ReleaseAtEnd : public ::testing::Environment {
  public:
    // GoogleTest calls this once, after the last test. Releasing from a test body instead would
    // stop RPC threads that the tests after it still need.
    void TearDown() override { Tavrin::release(); }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the object and deletes it; nothing here may delete it too.
const auto* const releaseAtEnd = ::testing::AddGlobalTestEnvironment(new ReleaseAtEnd);

class StartupThread : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Cache mode "none" keeps the reference-data cache file under the working directory.
        static TempDir workDir;
        // This changes the directory of the whole process. workDir is static so that it is not
        // deleted while tests still run inside it.
        fs::current_path(workDir.path());
        // Owned by the suite through a raw static pointer and deleted in TearDownTestSuite. The
        // reference data it serves comes from makeDataBase(), the same data the in-process sources
        // below are given.
        standIn = new standin::PlatformStandIn(kUser, kToken, basedata_fixture::makeDataBase());
        standIn->start();
    }
    static void TearDownTestSuite() {
        delete standIn;
        standIn = nullptr;
    }
    void SetUp() override {
        standIn->setRouter(standIn->defaultRouter());
        standIn->setRouterCode(0);
    }

    std::string config(const std::string& cache, const std::string& extra = "", const std::string& user = kUser,
                       const std::string& broker = "", bool plainKeys = false) const {
        // The intranet keys route to the binary servants; the plain keys to the HTTP-carried
        // ones, which one test covers without the network.
        std::string text = "{\"user\": \"" + user + "\", \"token\": \"" + kToken + "\", \"broker\": \"" +
                           (broker.empty() ? standIn->loginUrl() : broker) + "\", \"logpath\": \"" + logDir() +
                           "\", \"loglevel\": \"DEBUG\", \"force_intranet\": " + (plainKeys ? "false" : "true");
        if (!cache.empty()) text += ", \"cache\": \"" + cache + "\"";
        if (!extra.empty()) text += ", " + extra;
        return text + "}";
    }
    // Names a subdirectory that does not exist yet, so a test can tell that the start-up created
    // it.
    std::string fileCache() const { return "file://" + cacheDir.path() + "/cache"; }

    static standin::PlatformStandIn* standIn;
    // Copies the constructor table before the test body and writes it back afterwards, so a body
    // may assign entries freely, even when an ASSERT leaves it early.
    ScopedParts restoreParts;
    TempDir cacheDir;
};

standin::PlatformStandIn* StartupThread::standIn = nullptr;

// With mode "none" the bar and factor modules are made, but neither a cache nor a download object
// is. That is why download_data has nothing to forward to and answers ENO_DO_NOT_SUPPORT.
TEST_F(StartupThread, DataClientWithoutCacheRoutesLoadsAndBuildsBarsAndFactors) {
    fillWithDoubles();
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config("none")), Tavrin::GlobalRegistry::kDataClient));

    const GlobalOption& option = *registry.option;
    EXPECT_EQ(option.endpoints.base.endpoint.getPort(), standIn->basePort());
    EXPECT_FALSE(option.endpoints.base.is_http);  // intranet keys
    EXPECT_EQ(option.endpoints.base.servant, "algo.FactorTsbReadServer.AssistObj");
    EXPECT_EQ(option.router.user.userId, kUser);
    EXPECT_EQ(option.headers.at("X-GUID"), kUser);
    // Read on the servant's side, so it shows that the header went out with a real request and was
    // not merely stored in the option.
    EXPECT_EQ(standIn->baseData().lastContext().at("X-GUID"), kUser);
    EXPECT_FALSE(registry.strategyProxy);

    Tavrin::BasicProxy& api = *registry.dataApi;
    // 20201231 is a Thursday, followed by the New Year holiday and a weekend, so the next trading
    // day is Monday 20210104.
    EXPECT_EQ(api.get_next_trade_date(20201231, "CS"), 20210104);
    EXPECT_TRUE(api.kbar);
    EXPECT_TRUE(api.factor);
    EXPECT_FALSE(api.downloader);
    EXPECT_FALSE(api.level2);
    EXPECT_FALSE(api.localCache());
    EXPECT_EQ(api.download_data("t", 1, 2, {}), Tavrin::ENO_DO_NOT_SUPPORT);
}

TEST_F(StartupThread, PlainRouterKeysSelectTheHttpCarriedServants) {
    // The reference data comes from in process: only the routing is under test.
    Tavrin::dataParts().baseSource = [](const ServiceEndpoint&, const GlobalOption&) {
        // Ignores the endpoint it was chosen for, so the start-up completes although nothing
        // contacts the HTTP-carried servant. The endpoint checks below look only at what the
        // router answer was turned into.
        return std::shared_ptr<Tavrin::BaseDataSource>(
            std::make_shared<basedata_fixture::StandInSource>(basedata_fixture::makeDataBase()));
    };
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config("none", "", kUser, "", true)), 0));
    const EndpointOption& endpoints = registry.option->endpoints;
    EXPECT_TRUE(endpoints.base.is_http);
    EXPECT_EQ(endpoints.base.servant, "quant_base_server");
    EXPECT_EQ(endpoints.kbar.servant, "quant_kbar_server");
    EXPECT_EQ(endpoints.factor.servant, "quant_fct_server");
    EXPECT_EQ(endpoints.factor.endpoint.getPort(), standIn->basePort());
    // A calendar answer shows that the in-process source was really used for loading.
    EXPECT_EQ(registry.dataApi->get_next_trade_date(20201231, "CS"), 20210104);
}

TEST_F(StartupThread, DataClientWithFileCacheOpensTheStoreAndRegistersBothSources) {
    std::shared_ptr<DirectDouble> direct;
    // The factory put into the table writes through this address when init makes the download
    // object. `direct` is therefore empty until then and has to stay alive for as long as that
    // entry can be called.
    fillWithDoubles(&direct);
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config(fileCache())), Tavrin::GlobalRegistry::kDataClient));
    Tavrin::BasicProxy& api = *registry.dataApi;
    ASSERT_TRUE(api.localCache());
    EXPECT_TRUE(fs::exists(cacheDir.path() + "/cache"));
    ASSERT_EQ(api.downloader, direct);
    // The order matters as well as the count: the factor source is added first and the bar source
    // second.
    ASSERT_EQ(direct->sources.size(), 2u);
    EXPECT_EQ(std::static_pointer_cast<SourceDouble>(direct->sources[0])->name, "factor");
    EXPECT_EQ(std::static_pointer_cast<SourceDouble>(direct->sources[1])->name, "kbar");
    // KBarDouble keeps the pointer it was constructed with, so equality shows that the bar module
    // and the data API share one cache object and not two over the same store.
    EXPECT_EQ(std::static_pointer_cast<KBarDouble>(api.kbar)->cache, api.localCache());
    EXPECT_EQ(api.download_data("bars", 20210104, 20210105, {"600000.CS"}), 0);
    EXPECT_EQ(direct->tables, std::vector<std::string>{"bars"});
    // Reaches the double's release(), which counts the call and closes the cache. The count of 1
    // below rules out a second release on the same path.
    api.releaseParts();
    EXPECT_EQ(direct->releases.load(), 1);
}

// The download parts ask the data module that made them, not the process's registry (which no
// test here starts): the manager's trade days and the bar adaptor's listing are this registry's.
TEST_F(StartupThread, DownloadPartsAnswerFromTheRegistryThatMadeThem) {
    // Taken before fillWithDoubles() overwrites the table. Only the direct download entry is put
    // back, so the real manager runs with doubles for the bar and factor modules and sources
    // around it.
    const Tavrin::DataParts defaults = Tavrin::dataParts();
    fillWithDoubles();
    Tavrin::dataParts().directDownload = defaults.directDownload;
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config(fileCache())), Tavrin::GlobalRegistry::kDataClient));
    // The cast fails for DirectDouble, so a non-null result also confirms that the restored entry
    // was the one called.
    const auto manager = std::dynamic_pointer_cast<Tavrin::DownloadProxy>(registry.dataApi->downloader);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->is_trade_date(20210102));  // a Saturday
    EXPECT_TRUE(manager->is_trade_date(20210104));

    const Tavrin::BarDownloadRefs refs =
        Tavrin::hostBarDownloadRefs(std::make_shared<Tavrin::DataModuleBarHost>(registry.dataApi));
    const std::vector<std::string> listed = refs.market_symbols("CS", 20210104);
    EXPECT_FALSE(listed.empty());
    // Equality with this registry's own listing ties the adaptor to it; a list that is merely
    // non-empty could have come from elsewhere.
    EXPECT_EQ(listed, registry.dataApi->get_market_symbols("CS", 20210104));
    EXPECT_EQ(refs.ref_data(listed.front()).symbol, listed.front());
    EXPECT_FALSE(refs.is_trade_date(20210102, "CS"));
    EXPECT_TRUE(refs.is_trade_date(20210104, "CS"));
    registry.dataApi->releaseParts();
}

TEST_F(StartupThread, NamedSocketCacheHasADownloadObjectThatIsNoDirectOne) {
    fillWithDoubles();
    Tavrin::GlobalRegistry registry;
    // The named socket mode opens the store read-only as a secondary of a primary under path.
    Tavrin::dataParts().localCache = [](const std::vector<algo::Factor>&, const CacheOption&, int& rc) {
        // The code is an output parameter next to the returned pointer, and 0 reports success. The
        // cache made below has no factors and default options, so no primary store has to exist at
        // the socket's path.
        rc = 0;
        return std::shared_ptr<Tavrin::DataCacheProxy>(
            std::make_shared<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>{}, CacheOption()));
    };
    ASSERT_TRUE(registry.init(document(config("socket://7001/name")), Tavrin::GlobalRegistry::kDataClient));
    // A download object exists here, unlike in mode "none", but it is not a DirectDownloadApi.
    // download_data therefore gives the same ENO_DO_NOT_SUPPORT for a different reason.
    EXPECT_TRUE(std::dynamic_pointer_cast<ExternDouble>(registry.dataApi->downloader));
    EXPECT_EQ(registry.dataApi->download_data("t", 1, 2, {}), Tavrin::ENO_DO_NOT_SUPPORT);
}

// Breaks the ping in three ways: nobody listening, an error code in the reply and a reply with
// another protocol version. Each must surface as the same login error and leave the registry
// unstarted.
TEST_F(StartupThread, LoginFailsWithItsCodeWhateverBreaksThePing) {
    kiv::test::RpcTestServant::Options errorReply;
    errorReply.script = [](const kiv::BasePacket& request, kiv::BasePacket& response) {
        // Only the ping is answered by the script; other calls fall through to the servant's
        // normal handling.
        if (request.funcName != "kiv_ping") return kiv::test::RpcTestServant::Options::kFallThrough;
        response.ret = -7;
        return kiv::test::RpcTestServant::Options::kReply;
    };
    kiv::test::RpcTestServant erring(errorReply);
    erring.start();
    // Started and stopped only to learn a port that was free a moment ago and now has no listener,
    // so that connecting to it fails.
    kiv::test::RpcTestServant gone;
    gone.start();
    const std::string gonePort = std::to_string(gone.port());
    gone.stop();
    kiv::test::RpcTestServant::Options badVersion;
    // Answers whatever request arrives and alters only the version, so the reply is refused for
    // its version and not for its return code.
    badVersion.script = [](const kiv::BasePacket&, kiv::BasePacket& response) {
        response.version = 2;
        return kiv::test::RpcTestServant::Options::kReply;
    };
    kiv::test::RpcTestServant wrongVersion(badVersion);
    wrongVersion.start();

    const std::string brokers[] = {"tcp://127.0.0.1:" + gonePort, "tcp://127.0.0.1:" + std::to_string(erring.port()),
                                   "tcp://127.0.0.1:" + std::to_string(wrongVersion.port())};
    for (const std::string& broker : brokers) {
        SCOPED_TRACE(broker);
        Tavrin::GlobalRegistry registry;
        const std::string error =
            errorOf([&] { registry.init(document(config("none", "", kUser, broker)), 0); });
        // rfind with position 0 is a starts-with test. The text after the newline differs with the
        // kind of failure, so only the common first line is compared, and the full text is printed
        // on a mismatch.
        EXPECT_EQ(error.rfind("[ENO_TRADE_LOGIN_FAIL]Login create fail\n", 0), 0u) << error;
        // A failed ping must not leave a half-made proxy behind.
        EXPECT_FALSE(registry.loginAuth->proxy());
        EXPECT_FALSE(registry.started());
    }
}

TEST_F(StartupThread, RouterRefusalCarriesTheNameOfItsCode) {
    Tavrin::GlobalRegistry registry;
    // The same registry is used for both refusals, so the second one also shows that a failed
    // login does not block another attempt.
    EXPECT_EQ(errorOf([&] { registry.init(document(config("none", "", "someone-else")), 0); }),
              "[ENO_ACCOUNT_TOKEN_ERROR]Proxy [login] invoke fail");
    // The valid user is sent this time, so the reported name can come only from the code set here.
    // SetUp() sets it back to 0 for the next test.
    standIn->setRouterCode(Tavrin::ENO_DATA_NOT_READY);
    EXPECT_EQ(errorOf([&] { registry.init(document(config("none")), 0); }),
              "[ENO_DATA_NOT_READY]Proxy [login] invoke fail");
}

TEST_F(StartupThread, RouterAnswersThatCannotBeRoutedFailWithCode14) {
    Tavrin::GlobalRegistry registry;
    // A default-constructed router holds no endpoints, which is reported as empty router info
    // before any endpoint is parsed.
    standIn->setRouter(algo::UserRouter());
    EXPECT_EQ(errorOf([&] { registry.init(document(config("none")), 0); }),
              "[ENO_PARAM_UNVALID]Module [login] get remote config info fail, router info is empty");
    algo::UserRouter noAt;
    // This endpoint is present under the intranet key, so the answer passes the check for
    // emptiness and fails one step later in parsing. The message repeats the refused text in
    // brackets.
    noAt.backTestNode.endpoints["intranet_base_endpoint"] = standIn->baseEndpoint();
    standIn->setRouter(noAt);
    EXPECT_EQ(errorOf([&] { registry.init(document(config("none")), 0); }),
              "[ENO_PARAM_UNVALID]Module [login] parse base end point fail, ep[" + standIn->baseEndpoint() + "]");
}

TEST_F(StartupThread, DataModuleFailureIsCode8AndARetryStartsCleanly) {
    // The download double's init() returns this code, yet the caller sees ENO_DATA_NOT_READY: the
    // data module's failure is reported under its own code, not the inner one.
    fillWithDoubles(nullptr, Tavrin::ENO_DATA_NOT_EXIST);
    Tavrin::GlobalRegistry registry;
    EXPECT_EQ(errorOf([&] { registry.init(document(config(fileCache())), 0); }),
              "[ENO_DATA_NOT_READY]Module [data] create fail");
    EXPECT_FALSE(registry.started());
    // The failed start opened the store; the retry must close it before opening it again.
    fillWithDoubles();
    // Uses the same document and cache path as the failed attempt. The refilled table lets the
    // download object's init() return 0, so a store still open would be the remaining obstacle.
    EXPECT_TRUE(registry.init(document(config(fileCache())), 0));
    EXPECT_TRUE(registry.dataApi->downloader);
}

// A null entry means that the module is not made. Mode "none" accepts this and leaves the pointers
// empty, while the file cache mode cannot start without its download entry.
TEST_F(StartupThread, EmptyConstructorEntriesFailTheCachedModesAndLeaveNoneEmpty) {
    Tavrin::dataParts().kbar = nullptr;
    Tavrin::dataParts().factor = nullptr;
    Tavrin::GlobalRegistry none;
    ASSERT_TRUE(none.init(document(config("none")), 0));
    EXPECT_FALSE(none.dataApi->kbar);
    EXPECT_FALSE(none.dataApi->factor);

    // The default download entries make the download manager with the factor and bar adaptors.
    {
        // Kept in its own block and released inside it, so that the store is closed before the
        // second registry opens the same path.
        Tavrin::GlobalRegistry file;
        ASSERT_TRUE(file.init(document(config(fileCache())), 0));
        EXPECT_TRUE(std::dynamic_pointer_cast<Tavrin::DownloadProxy>(file.dataApi->downloader));
        file.dataApi->releaseParts();
    }
    // kbar and factor are still null, and the start above succeeded without them. The missing
    // download entry is therefore what makes the next start fail.
    Tavrin::dataParts().directDownload = nullptr;
    Tavrin::GlobalRegistry file;
    EXPECT_EQ(errorOf([&] { file.init(document(config(fileCache())), 0); }),
              "[ENO_DATA_NOT_READY]Module [data] create fail");
}

TEST_F(StartupThread, DefaultTableGivesTheBarAndFactorModulesOverTheDataModule) {
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config("none")), 0));
    EXPECT_TRUE(std::dynamic_pointer_cast<Tavrin::KBarDataImp>(registry.dataApi->kbar));
    // Framework events arriving from peers can be built (the statistics reporter's type among them).
    EXPECT_TRUE(kiv::EventFactory::getInstance()->createObject(kiv::EN_HEART_BEAT));
    EXPECT_TRUE(kiv::EventFactory::getInstance()->createObject(34));
    // The bar module reads the data module's tools of the moment and fails once it is gone.
    Tavrin::DataModuleBarHost host(registry.dataApi);
    // Going back from Monday 20210104 skips the weekend and New Year's Day and lands on 20201231.
    EXPECT_EQ(host.get_prev_trade_date(20210104, "CS"), 20201231);
    // Braces are needed: with parentheses this line would declare a function. The empty weak_ptr
    // behaves like one whose data module has already been destroyed, so the host has nothing to
    // ask and throws.
    Tavrin::DataModuleBarHost orphan{std::weak_ptr<Tavrin::BasicProxy>()};
    EXPECT_THROW(orphan.get_prev_trade_date(20210104, "CS"), WexException);
    auto factor = std::dynamic_pointer_cast<Tavrin::FactorProxy>(registry.dataApi->factor);
    ASSERT_TRUE(factor);
    // The factor module reads the calendar through the data module that owns it.
    EXPECT_EQ(registry.dataApi->get_trade_dates(20201228, 20210108, "CS"),
              registry.dataApi->get_trade_dates(20201228, 20210108, "CS", "D", 1));
}

TEST_F(StartupThread, ReferenceDataThatCannotLoadDoesNotStopTheStart) {
    Tavrin::GlobalRegistry registry;
    Tavrin::dataParts().baseSource = [](const ServiceEndpoint&, const GlobalOption&) {
        auto source = std::make_shared<basedata_fixture::StandInSource>(basedata_fixture::makeDataBase());
        // Makes the source raise on loading, so init has to succeed without any reference data.
        // The failure then shows up at the first calendar query and not at the start-up.
        source->raiseAlways = true;
        return std::shared_ptr<Tavrin::BaseDataSource>(source);
    };
    // A no-op sleeper keeps the test from really waiting. It has to be set before init, because
    // loading is first tried there.
    registry.dataApi->setSleeper([](int64_t) {});
    // The relative path resolves inside the suite's temporary working directory, which
    // SetUpTestSuite made current.
    fs::remove_all("local_cache");  // no cache file to fall back on
    ASSERT_TRUE(registry.init(document(config("none")), 0));
    standIn->baseData().failNotReady(0);
    // Written out in place of EXPECT_THROW because both the text and the code of the exception are
    // checked.
    try {
        registry.dataApi->get_next_trade_date(20201231, "CS");
        ADD_FAILURE() << "no exception";
    } catch (const WexException& e) {
        EXPECT_STREQ(e.what(), "reference data not loaded");  // no system text of errno 8
        EXPECT_EQ(e.getErrCode(), Tavrin::ENO_DATA_NOT_READY);
    }
}

TEST_F(StartupThread, SecondStartReturnsTheRunningApiAndAStrategyCannotJoinIt) {
    Tavrin::GlobalRegistry registry;
    ASSERT_TRUE(registry.init(document(config("none")), 0));
    // Counted after the first start, so an unchanged number afterwards means that the second init
    // returned without logging in again.
    const int queries = standIn->routerQueries();
    EXPECT_TRUE(registry.init(document(config("none")), 0));
    EXPECT_EQ(standIn->routerQueries(), queries);
    // The running registry was started without a strategy. Asking for one now is an error and is
    // not answered with the running data API.
    EXPECT_EQ(errorOf([&] { registry.init(document(config("none")), Tavrin::GlobalRegistry::kStrategy); }),
              "[ENO_STRATEGY_CREATE_FAIL]Module [strategy] create fail");
}

TEST_F(StartupThread, ConcurrentStartsRunTheSequenceOnce) {
    fillWithDoubles();
    Tavrin::GlobalRegistry registry;
    // Parsed once before the threads start; they share it by reference and only read it.
    const Json::Value doc = document(config("none"));
    const int queries = standIn->routerQueries();
    std::vector<std::thread> starters;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([&] {
            if (registry.init(doc, 0)) succeeded.fetch_add(1);
        });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(succeeded.load(), 4);
    // Four callers add one router query, not four. Since all four also return true, the callers
    // that did not run the sequence still got the result of the one that did.
    EXPECT_EQ(standIn->routerQueries(), queries + 1);
}

TEST_F(StartupThread, StartAndReleaseOfTheDataSideInALoop) {
    // Each round opens the same cache path again, so a store or lock left behind by one round
    // would make the next start fail.
    for (int round = 0; round < 5; ++round) {
        std::shared_ptr<DirectDouble> direct;
        fillWithDoubles(&direct);
        Tavrin::GlobalRegistry registry;
        ASSERT_TRUE(registry.init(document(config(fileCache())), 0));
        EXPECT_EQ(registry.dataApi->get_prev_trade_date(20210104, "CS"), 20201231);
        registry.dataApi->releaseParts();
        // The double is new in each round, which is why the count is 1 every time and does not
        // grow.
        EXPECT_EQ(direct->releases.load(), 1);
    }
}

// Runs the optional hook first and returns initResult after it, so a test can act from inside the
// start-up and choose its outcome separately. The stop hooks are recorded in order of arrival.
struct StrategyDouble : Tavrin::StrategyModule {
    bool init() override {
        if (duringInit) duringInit();
        return initResult;
    }
    void stopStrategy(Tavrin::StopHook hook) override { stops.push_back(hook); }
    bool initResult = true;
    std::function<void()> duringInit;  // a strategy callback of the start-up (on_initialize)
    std::vector<Tavrin::StopHook> stops;
};

// A strategy's exit() from on_initialize releases on the thread inside init, which holds the lock.
TEST_F(StartupThread, AReleaseFromInsideTheStrategyStartUpStopsTheStrategyAndReturns) {
    Tavrin::GlobalRegistry registry;
    auto module = std::make_shared<StrategyDouble>();
    // Runs on the thread that is inside registry.init(). Capturing the registry by reference is
    // enough, because the hook is called only while init is running.
    module->duringInit = [&registry] { registry.release(); };
    // Returns the same module on every call, so the test can inspect the object that the registry
    // used.
    Tavrin::dataParts().strategyModule = [module] { return module; };
    // A strategy start prints a banner to standard output. The capture is ended before the checks,
    // so that their messages are not swallowed.
    testing::internal::CaptureStdout();
    const bool started = registry.init(document(config("none", "\"instance_id\": \"1BI\", \"initialize\": {}")), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started);
    // Only the strategy stopped: the framework stays up for the release after the start-up
    // (not called here, as it shuts the process's framework down for good).
    EXPECT_EQ(module->stops, std::vector<Tavrin::StopHook>{Tavrin::StopHook::run});
    // The release from inside did not undo the start: init still returned true and the registry
    // counts as started.
    EXPECT_TRUE(registry.started());
}

TEST_F(StartupThread, StrategyStartNeedsItsModuleAndRoutesTheStrategyEndpoints) {
    const std::string strategy = "\"instance_id\": \"1BI\", \"initialize\": {}";
    {
        // The table is untouched here, and its default strategy entry does not provide a module
        // that can be started.
        Tavrin::GlobalRegistry registry;
        EXPECT_EQ(errorOf([&] { registry.init(document(config("none", strategy)), 1); }),
                  "[ENO_STRATEGY_CREATE_FAIL]Module [strategy] create fail");
        EXPECT_FALSE(registry.started());
    }
    auto module = std::make_shared<StrategyDouble>();
    Tavrin::dataParts().strategyModule = [module] { return module; };
    {
        // Now the module exists but its init() returns false. The caller gets the same error text
        // as for a missing module.
        module->initResult = false;
        Tavrin::GlobalRegistry registry;
        EXPECT_EQ(errorOf([&] { registry.init(document(config("none", strategy)), 1); }),
                  "[ENO_STRATEGY_CREATE_FAIL]Module [strategy] create fail");
    }
    module->initResult = true;
    Tavrin::GlobalRegistry registry;
    testing::internal::CaptureStdout();
    const bool started = registry.init(document(config("none", strategy)), 1);
    const std::string banner = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_FALSE(banner.empty());
    EXPECT_EQ(registry.strategyProxy, module);
    const Tavrin::StrategyOption& section = registry.option->strategy;
    EXPECT_TRUE(section.has_strategy_endpoint);
    EXPECT_EQ(section.strategy_endpoint.getHost(), "127.0.0.1");
    EXPECT_EQ(section.strategy_endpoint.getPort(), standIn->basePort());
    // A data client joining a strategy process gets the running data API.
    EXPECT_TRUE(registry.init(document(config("none")), 0));
}

TEST_F(StartupThread, OlderLoginPathReadsSchemeHostAndPort) {
    Tavrin::GlobalRegistry registry;
    // This path takes a flat map of strings in place of a JSON document, and its key is log_path
    // where config() writes logpath.
    const std::map<std::string, std::string> options{{"cache", "none"}, {"loglevel", "INFO"}, {"log_path", logDir()}};
    ASSERT_TRUE(registry.initWithLogin(kUser, kToken, standIn->loginUrl(), options));
    const ServiceEndpoint& login = registry.option->endpoints.login;
    EXPECT_EQ(login.endpoint.getHost(), "127.0.0.1");
    EXPECT_EQ(login.endpoint.getPort(), standIn->loginPort());
    // The scheme of the URL decides both the socket type and the servant: tcp gives a plain TCP
    // endpoint and the binary login servant, with is_http false.
    EXPECT_EQ(login.endpoint.getType(), kiv::RZ_Endpoint::TCP);
    EXPECT_EQ(login.endpoint.getTimeout(), 60000);
    EXPECT_FALSE(login.is_http);
    EXPECT_EQ(login.servant, "algo.LoginRouterServer.LoginRouterObj");
    EXPECT_EQ(registry.option->log.loglevel, "INFO");
    EXPECT_EQ(registry.option->cache.mode, CacheOption::kNone);
    EXPECT_FALSE(registry.option->has_strategy);
    EXPECT_EQ(registry.dataApi->get_prev_trade_date(20210104, "CS"), 20201231);
}

TEST_F(StartupThread, OlderLoginPathOverTheEnvelopeScheme) {
    Tavrin::GlobalRegistry registry;
    const int before = standIn->routerQueries();
    // Uses the same login port as the tcp test, so the scheme alone switches to the HTTP servant.
    // The extra router query counted below shows that the login really travelled this way.
    ASSERT_TRUE(registry.initWithLogin(kUser, kToken, "zog://127.0.0.1:" + std::to_string(standIn->loginPort()),
                                       {{"cache", "none"}, {"log_path", logDir()}}));
    const ServiceEndpoint& login = registry.option->endpoints.login;
    EXPECT_TRUE(login.is_http);
    EXPECT_EQ(login.servant, "quant_login_server");
    EXPECT_EQ(standIn->routerQueries(), before + 1);
    EXPECT_EQ(registry.dataApi->get_prev_trade_date(20210104, "CS"), 20201231);
}

TEST_F(StartupThread, OlderLoginPathRefusesMalformedEndpointsBeforeChangingAnything) {
    Tavrin::GlobalRegistry registry;
    const std::map<std::string, std::string> options{{"cache", "none"}};
    // In turn: an unsupported scheme, no scheme, no port, empty text and one colon too many. Each
    // returns false without throwing and leaves the option as it was.
    for (const char* endpoint : {"http://127.0.0.1:80", "127.0.0.1:80", "tcp://127.0.0.1", "", "tcp://a:b:1"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_FALSE(registry.initWithLogin("x", "y", endpoint, options));
        EXPECT_TRUE(registry.option->user.empty());
        EXPECT_FALSE(registry.option->endpoints.login.is_set);
    }
    // A port that is not a number passes the split into parts and fails only in the conversion, so
    // it throws where the others return false. The user must still be empty afterwards.
    EXPECT_THROW(registry.initWithLogin("x", "y", "tcp://127.0.0.1:port", options), std::invalid_argument);
    EXPECT_TRUE(registry.option->user.empty());
    // The public path reports the malformed text as code 14.
    EXPECT_EQ(Tavrin::GlobalRegistry::instance().dataApi->login("x", "y", "nonsense", options),
              Tavrin::ENO_PARAM_UNVALID);
}

TEST_F(StartupThread, TlsEnvelopeSchemeSelectsTheHttpServant) {
    Tavrin::GlobalRegistry registry;
    // Nothing serves TLS here; the login fails after the slot is filled.
    EXPECT_NE(errorOf([&] {
                  registry.initWithLogin(kUser, kToken, "zogs://127.0.0.1:" + std::to_string(standIn->loginPort()),
                                         {{"cache", "none"}});
              }),
              "no error");
    // The parsed endpoint stays in the option after the failed connection. A malformed text, by
    // contrast, is refused before the slot is set.
    const ServiceEndpoint& login = registry.option->endpoints.login;
    EXPECT_EQ(login.endpoint.getType(), kiv::RZ_Endpoint::SSL);
    EXPECT_TRUE(login.is_http);
    EXPECT_EQ(login.servant, "quant_login_server");
}

}  // namespace
