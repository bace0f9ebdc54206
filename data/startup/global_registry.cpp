#include "data/startup/global_registry.h"

#include <iostream>
#include <string>
#include <vector>

#include "api/eno_registry.h"
#include "common/config_keys.h"
#include "common/eno_codes.h"
#include "common/json_read.h"
#include "common/start_logging.h"
#include "data/download/download_proxy.h"
#include "framework/event/framework_events.h"
#include "framework/event/event_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/log_setup.h"
#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/util/rz_util.h"
#include "protocol/event_types.h"
#include "store/store_events.h"

namespace Tavrin {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/86.0.4240.111 Safari/537.36 Tavrin/2.2.102";
constexpr const char* kHttpLoginServant = "quant_login_server";
constexpr const char* kBinaryLoginServant = "algo.LoginRouterServer.LoginRouterObj";
constexpr int32_t kLoginTimeoutMs = 60000;

struct LoginScheme {
    int type;
    bool http;
};

const std::map<std::string, LoginScheme>& loginSchemes() {
    static const std::map<std::string, LoginScheme> schemes{
        {"zog", {kiv::RZ_Endpoint::TCP, true}},
        {"zogs", {kiv::RZ_Endpoint::SSL, true}},
        {"tcp", {kiv::RZ_Endpoint::TCP, false}},
        {"ssl", {kiv::RZ_Endpoint::SSL, false}},
    };
    return schemes;
}

std::string resultText(int code) { return eno_message(code); }

constexpr const char* kLocalReplayWithoutCache =
    "error: a local back-test (\"local_replay\": true) needs a local cache: set \"cache\" to "
    "\"file://<folder>\" or \"socket://<port>\", not \"none\"";

// A local back-test replays from the local cache: without one it would replay nothing and end
// as if it had run. Refused before anything logs in or downloads.
void refuseUnrunnable(const GlobalOption& option) {
    const StrategyOption& strategy = option.strategy;
    if (option.has_strategy && strategy.isBackTest() && strategy.backtest.local_replay &&
        option.cache.mode == CacheOption::kNone) {
        throwEno(ENO_CONFIG_PARSER_ERROR, kLocalReplayWithoutCache);
    }
}

// The warning for a level text that names no level, on standard error at once (the logs are
// not set up yet); returned for the log.
std::string warnOfLogLevel(const std::string& configured) {
    std::string line = config::logLevelWarning(configured);
    if (!line.empty()) std::cerr << line << std::endl;
    return line;
}

void setupLogging(LogSetupPath path, const LogOption& log) {
    setup_logging(path, log.console, log.logpath, log.loglevel);
}

}  // namespace

void installStartupHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        tsb::registerStoreEvents();
        installLogSetupHooks();
        kiv::logSetupHooks().terminateCommunicator = [] { kiv::Communicator::getInstance()->terminate(); };
        kiv::setResultTextHook(&resultText);
    });
}

namespace {

// The process-wide registry. At exit it parks the data side instead of destroying it: a store
// still open then is left to the operating system (RocksDB's files stay consistent and its
// lock goes with the process), since closing it from an exit handler would run on thread-local
// and static state that may be gone already.
struct ProcessRegistry {
    GlobalRegistry registry;
    ~ProcessRegistry() {
        static auto* const parked = new std::shared_ptr<BasicProxy>();
        *parked = std::move(registry.dataApi);
    }
};

}  // namespace

GlobalRegistry& GlobalRegistry::instance() {
    static ProcessRegistry process;
    return process.registry;
}

GlobalRegistry::GlobalRegistry()
    : option(std::make_shared<GlobalOption>()),
      communicator(kiv::Communicator::getInstance()),
      logger(std::make_shared<QuantLogger>()),
      dataApi(std::make_shared<BasicProxy>()),
      loginAuth(std::make_shared<LoginAuth>()) {
    installStartupHooks();
}

bool GlobalRegistry::started() const {
    std::lock_guard<std::mutex> guard(mutex);
    return started_;
}

void GlobalRegistry::loginAndRoute() {
    loginAuth->login(option->endpoints.login);
    const algo::UserRouter answer = loginAuth->queryRouterByUserId(option->user, option->token, option->headers);
    option->applyRouter(answer);
}

void GlobalRegistry::startDataModule() {
    if (!dataApi->init(*option)) throwEno(ENO_DATA_NOT_READY, "Module [data] create fail");
    // A release from another thread (Ctrl-C in a script) ends a start-up's download early.
    if (auto direct = std::dynamic_pointer_cast<DownloadProxy>(dataApi->downloader))
        direct->set_stop_check([this] { return stopRequested_.load(); });
}

void GlobalRegistry::startStrategyModule() {
    const auto& make = dataParts().strategyModule;
    if (!strategyProxy && make) strategyProxy = make();
    if (!strategyProxy || !strategyProxy->init()) {
        throwEno(ENO_STRATEGY_CREATE_FAIL, "Module [strategy] create fail");
    }
    option->strategy.printBanner();
    if (const std::string slippage = option->strategy.slippageWarning(); !slippage.empty()) {
        std::cerr << slippage << std::endl;
        KIV_CLOG("logic", warn) << slippage << std::endl;
    }
    // A back-test without "local_replay" waits for the platform to run it: say so, since a
    // local run that lost the key to a typo would otherwise wait in silence.
    const StrategyOption& strategy = option->strategy;
    if (strategy.isBackTest() && !strategy.backtest.local_replay) {
        std::cerr << "waiting for the platform to start back-test " << strategy.instance_id << std::endl;
    }
}

void GlobalRegistry::refuseAfterRelease() const {
    // A release that came first (Ctrl-C at once, say) has shut the framework down for good.
    if (released_) throwEno(ENO_DATA_NOT_READY, "Module [option] create fail: released before start-up");
}

bool GlobalRegistry::init(const Json::Value& config, int mode) {
    std::lock_guard<std::mutex> guard(mutex);
    if (started_) {
        // The strategy module cannot join a process that started as a data client.
        if (mode == kStrategy && startedMode_ != kStrategy) {
            throwEno(ENO_STRATEGY_CREATE_FAIL, "Module [strategy] create fail");
        }
        return true;
    }
    refuseAfterRelease();
    startUpThread_.store(std::this_thread::get_id());
    struct StartUpEnds {
        std::atomic<std::thread::id>& thread;
        ~StartUpEnds() { thread.store(std::thread::id()); }
    } startUpEnds{startUpThread_};
    // Before the parse, so that a misspelt key explains the parse's own refusal too; logged
    // once the logs are set up.
    const std::vector<std::string> unknownKeys = config::unknownKeyWarnings(config, mode == kStrategy);
    for (const std::string& line : unknownKeys) std::cerr << line << std::endl;
    option->parse(config, mode == kStrategy);
    refuseUnrunnable(*option);
    const Json::Value* levelValue = config::findMember(config::Top(config), "loglevel");
    const std::string level = levelValue != nullptr ? warnOfLogLevel(levelValue->asString()) : "";
    setupLogging(LogSetupPath::kConfiguration, option->log);
    for (const std::string& line : unknownKeys) KIV_CLOG("logic", warn) << line << std::endl;
    if (!level.empty()) KIV_CLOG("logic", warn) << level << std::endl;
    loginAndRoute();
    startDataModule();
    if (option->has_strategy) {
        startStrategyModule();
    } else {
        strategyProxy.reset();
    }
    started_ = true;
    startedMode_ = mode;
    return true;
}

bool GlobalRegistry::initFromText(const std::string& configText, int mode) {
    return init(config::parseDocument(configText), mode);
}

bool GlobalRegistry::initWithLogin(const std::string& user, const std::string& token, const std::string& endpoint,
                                   const std::map<std::string, std::string>& options) {
    std::lock_guard<std::mutex> guard(mutex);
    const std::vector<std::string> pieces = kiv::RZ_Util::split(endpoint, ":/");
    if (pieces.size() != 3) return false;
    const auto scheme = loginSchemes().find(pieces[0]);
    if (scheme == loginSchemes().end()) return false;
    const int port = std::stoi(pieces[2]);  // raises before anything changes
    if (started_) return true;
    refuseAfterRelease();

    kiv::RZ_Endpoint login;
    login.init(pieces[1], port, kLoginTimeoutMs, scheme->second.type);
    option->user = user;
    option->token = token;
    option->headers["X-GUID"] = user;
    option->headers["User-Agent"] = kUserAgent;
    ServiceEndpoint& slot = option->endpoints.login;
    slot.endpoint = login;
    slot.is_http = scheme->second.http;
    slot.servant = slot.is_http ? kHttpLoginServant : kBinaryLoginServant;
    slot.is_set = true;
    std::string levelWarning;
    if (const auto level = options.find(config::Key("loglevel").name()); level != options.end()) {
        option->log.loglevel = level->second;
        levelWarning = warnOfLogLevel(level->second);
    }
    // The login path's own name for the document's "logpath": a key of this map only.
    if (const auto path = options.find("log_path"); path != options.end()) option->log.logpath = path->second;
    option->cache.parseMap(options);
    option->has_strategy = false;

    setupLogging(LogSetupPath::kLogin, option->log);
    if (!levelWarning.empty()) KIV_CLOG("logic", warn) << levelWarning << std::endl;
    loginAndRoute();
    startDataModule();
    strategyProxy.reset();
    started_ = true;
    startedMode_ = kDataClient;
    return true;
}

void GlobalRegistry::release() {
    stopRequested_.store(true);
    // The start-up holds the mutex on this very thread: waiting for it would never end.
    if (startUpThread_.load() == std::this_thread::get_id()) {
        if (strategyProxy) strategyProxy->stopStrategy(StopHook::run);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (strategyProxy) strategyProxy->stopStrategy(StopHook::run);
    if (dataApi->downloader) {
        dataApi->downloader->release();
        dataApi->downloader.reset();
    }
    if (released_) return;
    released_ = true;
    if (dataParts().closeStores) dataParts().closeStores();
    kiv::EventManager::getInstance()->terminateServers();
    kiv::frameworkShutdown();
}

}  // namespace Tavrin
