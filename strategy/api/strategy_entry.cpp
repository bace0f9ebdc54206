// The exported entries of the strategy side: the StrategyApi factory, the two init roads, the
// log level and the error texts; and the wiring that hands the registry a C++ strategy proxy.

#include <stdexcept>

#include "api/eno_registry.h"
#include "api/logger_setup.h"
#include "common/eno_codes.h"
#include "common/json_read.h"
#include "data/startup/global_registry.h"
#include "framework/util/rz_argparser.h"
#include "strategy/api/config_source.h"
#include "strategy/api/global_manager.h"
#include "strategy/api/strategy_entry.h"
#include "strategy/data/strategy_exception.h"

namespace Tavrin {

StrategyProxy::ClientFactory& strategyServiceClientFactory() {
    static StrategyProxy::ClientFactory factory;
    return factory;
}

std::shared_ptr<StrategyProxyCPlus> makeRegistryStrategyProxy(GlobalRegistry& registry) {
    StrategyProxy::Wiring parts;
    parts.option = registry.option.get();
    parts.data.dataApi = registry.dataApi;
    parts.makeClient = strategyServiceClientFactory();
    parts.focusSymbolLimit = registry.option->router.user.extNumber22;
    return std::make_shared<StrategyProxyCPlus>(std::move(parts));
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
