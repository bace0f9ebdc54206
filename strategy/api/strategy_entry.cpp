// The exported entries of the strategy side: the StrategyApi factory, the two init roads, the
// log level and the error texts; and the wiring that hands the registry a C++ strategy proxy.

#include <stdexcept>

#include "api/eno_registry.h"
#include "api/logger_setup.h"
#include "common/eno_codes.h"
#include "common/json_read.h"
#include "data/startup/global_registry.h"
#include "data/startup/inner_api.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/util/rz_argparser.h"
#include "strategy/api/config_source.h"
#include "strategy/api/global_manager.h"
#include "strategy/api/run_outcome.h"
#include "strategy/api/strategy_entry.h"
#include "strategy/data/strategy_exception.h"

namespace Tavrin {

namespace {

std::shared_ptr<StrategyProxy> registryProxy() {
    return std::dynamic_pointer_cast<StrategyProxy>(GlobalRegistry::instance().strategyProxy);
}

}  // namespace

int strategyRunExitCode() {
    const auto running = registryProxy();
    return running ? running->exitCode() : 0;
}

std::string strategyRunFailure() {
    const auto running = registryProxy();
    const int code = running ? running->exitCode() : 0;
    if (code == 0) return "";
    const std::string text = eno_message(code);
    const std::string message = running->exitMessage();
    std::string line = "run failed, code " + std::to_string(code) + " [" + text + "]";
    if (!message.empty() && message != text) line += ": " + message;
    return line;
}

StrategyProxy::ClientFactory& strategyServiceClientFactory() {
    static StrategyProxy::ClientFactory factory;
    return factory;
}

namespace {

// The data module's reference data, calendar and ex-rights, handed to the engine's process-wide
// stores when a local back-test's runner meets its proxy.
void loadEngineBasicData() {
    const std::shared_ptr<InnerDataApi> inner = InnerDataApi::get_inner_api(GlobalRegistry::instance().dataApi);
    if (!inner) return;
    const algo::DataBase& db = inner->get_basic_data();
    algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
    algo::ExFactorUtil::getInstance()->setData(db.exFactors, db.mST, db.mStop, true);
    algo::RefDataManager::getInstance()->setRefData(db.refDatas);
}

}  // namespace

void installLocalBackTestRunner() {
    algo::BTLocalRunner::setBasicDataLoader(loadEngineBasicData);
    algo::installLocalBackTestRunner();
}

std::atomic<StrategyAnalyzer*>& pendingAnalyzer() {
    static std::atomic<StrategyAnalyzer*> analyzer{nullptr};
    return analyzer;
}

std::shared_ptr<StrategyProxyCPlus> makeRegistryStrategyProxy(GlobalRegistry& registry) {
    // Before the proxy: its start-up asks for a runner when the run is a local back-test.
    installLocalBackTestRunner();
    StrategyProxy::Wiring parts;
    parts.option = registry.option.get();
    parts.data.dataApi = registry.dataApi;
    parts.makeClient = strategyServiceClientFactory();
    parts.focusSymbolLimit = registry.option->router.user.extNumber22;
    auto proxy = std::make_shared<StrategyProxyCPlus>(std::move(parts));
    if (StrategyAnalyzer* analyzer = pendingAnalyzer().exchange(nullptr)) proxy->regAnalyzer(analyzer);
    return proxy;
}

std::shared_ptr<StrategyApi> StrategyApi::create_strategy_api() { return std::make_shared<GlobalManager>(); }

int StrategyApi::init(const std::string& config_json) {
    const Json::Value config = config::parseDocument(config_json);
    GlobalRegistry& registry = GlobalRegistry::instance();
    // One strategy per process: a second start would replace a running proxy under its loop.
    if (registry.strategyProxy && registry.started())
        throwEno(ENO_STRATEGY_CREATE_FAIL, "Module [strategy] create fail");
    registryStrategyApi();
    dataParts().strategyModule = [] { return makeRegistryStrategyProxy(GlobalRegistry::instance()); };
    if (!registry.init(config, GlobalRegistry::kStrategy))
        throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Context init fail");
    return 0;
}

int StrategyApi::init(int argc, char* argv[]) {
    kiv::rz_argparser parser;
    parser.add<std::string>("config", 'c', "config file", true, "");
    if (!parser.parse(argc, argv)) throwEno(ENO_CONFIG_PARSER_ERROR, parser.error_text());
    const std::string& value = parser.get<std::string>("config");
    if (value.empty()) throw StrategyException("config is empty!");
    init(resolveConfigValue(value));
    return 0;
}

void StrategyApi::set_log_level(const std::string& level) {
    set_logger_level("logic", level);
    set_logger_level("rocks", level);
}

std::string StrategyApi::error_code_to_string(int error_code) { return eno_message(error_code); }

}  // namespace Tavrin
