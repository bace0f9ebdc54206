/*
 * Builds a strategy from its configuration and returns it only once it is fully wired up. The data
 * is initialised and the type checked first; then the strategy gets its execution manager and
 * internal analyzers, is listed in the container and is registered downstream. Callers receive
 * either a strategy with eno 0 or a null pointer with a non-zero eno, since exceptions are turned
 * into codes at the outer level. A failure halfway undoes the strategy according to whether the
 * container already lists it.
 */
#include "engine/strategy/strategy_factory.h"

#include <exception>
#include <memory>
#include <unordered_map>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_types.h"
#include "framework/base/rz_exception.h"
#include "framework/event/object_factory_mgr.h"
#include "framework/log/rz_log.h"

// Sets up the factory that regInternalAnalyzers asks for analyzers by name. It stands outside the
// namespace, hence the qualified type.
KIV_DEFINE_OBJECT_FACTORY(algo::IStrategyAnalyzer)

namespace algo {
namespace {

// Both tables stay empty in this engine; nothing adds to them after start-up.
const std::unordered_map<std::string, StrategyExternalConfig>& externalConfigs() {
    static const std::unordered_map<std::string, StrategyExternalConfig> configs;
    return configs;
}

std::string typeText(int32_t type) { return toString(static_cast<StrategyType>(type)); }
std::string langText(int32_t lang) { return toString(static_cast<StrategyLanguage>(lang)); }

std::string describe(const StrategyStaticConf& conf) {
    return "|type=" + typeText(conf.type) + "|lang=" + langText(conf.lang);
}

// A listed strategy goes the container's way: uninit, unlist, destroy.
void discard(Strategy* strategy, IStrategyContainer* container, bool listed) {
    if (strategy == nullptr) return;
    if (!listed) {
        delete strategy;
        return;
    }
    // The id is copied because the strategy is destroyed during termination, and a reference into
    // it would dangle.
    const std::string id = strategy->getStrategyIdCopy();
    strategy->uninit();
    container->terminateStrategy(id);
}

}  // namespace

// An unlisted language gives a default-constructed config, not an error.
StrategyExternalConfig StrategyFactory::getExternalConfig(const std::string& languageText) {
    const auto found = externalConfigs().find(languageText);
    return found == externalConfigs().end() ? StrategyExternalConfig() : found->second;
}

const std::map<std::string, std::string>& StrategyFactory::getExtraParams() {
    static const std::map<std::string, std::string> params;
    return params;
}

Strategy* StrategyFactory::createStrategy(const StrategyInfo& info, IStrategyContainer* container, int32_t& eno) {
    // Failure is assumed from the start, so the early return and anything thrown before data.init
    // finishes already carry a code.
    eno = Tavrin::ENO_STRATEGY_CREATE_FAIL;
    const StrategyStaticConf& conf = info.staticConf;
    try {
        if (container == nullptr) {
            ALGO_LOG_FAILURE(conf.id << "|no strategy container" << describe(conf));
            return nullptr;
        }
        StrategyData data(container->getResName());
        eno = data.init(info, getExternalConfig(langText(conf.lang)));
        if (eno != 0) {
            KIV_CLOG("logic", error) << "init strategy data fail !id=" << conf.id << describe(conf) << "|eno=" << eno
                                     << std::endl;
            return nullptr;
        }
        KIV_CLOG("logic", info) << "create strategy !id=" << conf.id << describe(conf) << std::endl;
        if (!isKnownStrategyType(conf.type)) {
            // The code must be set here, because a successful data.init has just left eno at 0.
            eno = Tavrin::ENO_STRATEGY_TYPE_NOT_SUPPORT;
            KIV_CLOG("error", any) << "unkown strategy type!id=" << conf.id << describe(conf) << std::endl;
            return nullptr;
        }
        return createGenericStrategy(data, container, eno);
    } catch (const kiv::RZ_Exception& error) {
        // A code of 0 would read as success next to a null pointer, so it is replaced. An
        // exception carrying 333 or -1 passes its code through.
        eno = error.getErrCode() != 0 ? error.getErrCode() : Tavrin::ENO_STRATEGY_CREATE_FAIL;
        KIV_CLOG("error", any) << "exception:" << error.what() << std::endl;
    } catch (const std::exception& error) {
        eno = Tavrin::ENO_STRATEGY_CREATE_FAIL;
        KIV_CLOG("error", any) << "exception:" << error.what() << std::endl;
    } catch (...) {
        eno = Tavrin::ENO_STRATEGY_CREATE_FAIL;
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
    }
    return nullptr;
}

Strategy* StrategyFactory::createGenericStrategy(const StrategyData& data, IStrategyContainer* container, int32_t& eno) {
    const StrategyStaticConf& conf = data.getStrategyInfo().staticConf;
    DownStreamManager* downStream = ResManager::getInstance()->getDownStreamManager(container->getResName());
    std::unique_ptr<IExecutionManager> executionManager(makeExecutionManager(downStream));
    if (!executionManager) {
        eno = Tavrin::ENO_STRATEGY_CREATE_FAIL;
        ALGO_LOG_FAILURE("no execution manager maker installed, strategy not created !id=" << conf.id << describe(conf));
        return nullptr;
    }
    // Kept as a raw pointer because release() empties the unique_ptr below, while init still needs
    // the manager. The strategy's constructor takes the manager and the manager's init takes the
    // strategy, hence the two steps.
    IExecutionManager* manager = executionManager.get();
    Strategy* strategy = isExternalStrategyType(conf.type)
                             ? new ExternalStrategy(data, container, executionManager.release())
                             : new Strategy(data, container, executionManager.release());
    // Tells discard which way to go: plain delete before the container has accepted the strategy,
    // termination through the container afterwards.
    bool listed = false;
    try {
        manager->init(strategy, 0, 0);
        // Analyzers are added before listing, so the container never receives a strategy that
        // lacks them.
        eno = regInternalAnalyzers(strategy, strategy->getStrategyData());
        if (eno == 0) {
            eno = container->addStrategy(strategy);
            listed = eno == 0;
        }
        if (eno == 0) {
            // Comes last, for listed strategies only. If it throws, listed is already true and the
            // handler takes the strategy out through the container.
            downStream->registerStrategy(strategy->getStrategyIdCopy(), conf);
            return strategy;
        }
    } catch (...) {
        discard(strategy, container, listed);
        // Passed on so that createStrategy can turn the exception into an error code.
        throw;
    }
    KIV_CLOG("error", any) << "createGenericStrategy failed! eno=" << eno << std::endl;
    discard(strategy, container, listed);
    return nullptr;
}

// Stops at the first analyzer that cannot be created or initialised. Those added earlier stay on
// the strategy, which the caller then discards. With no templates it returns 0.
int32_t StrategyFactory::regInternalAnalyzers(Strategy* strategy, StrategyData& data) {
    if (strategy == nullptr) return Tavrin::ENO_STRATEGY_ANALYZER_INTERNAL_REG_FAIL;
    for (const AnalyzerTemplate& analyzerTemplate : data.getInternalAnalyzers()) {
        const std::string& name = analyzerTemplate.name;
        IStrategyAnalyzerPtr analyzer(kiv::ObjectFactoryMgr<IStrategyAnalyzer>::getInstance()->createObject(name));
        if (!analyzer) {
            KIV_CLOG("error", any) << "ERROR: unknown analyzer: " << name << std::endl;
            KIV_CLOG("logic", info) << "create analyzer failed!, name = " << name << std::endl;
            return Tavrin::ENO_STRATEGY_ANALYZER_INTERNAL_REG_FAIL;
        }
        // Only standard exceptions become the registration code here; others travel up to the
        // handler in createGenericStrategy.
        try {
            analyzer->init(strategy);
        } catch (const std::exception& error) {
            KIV_CLOG("error", any) << "ERROR: unknown analyzer: " << name << " " << error.what() << std::endl;
            KIV_CLOG("logic", info) << "strategy init analyzer failed!, name = " << name << std::endl;
            return Tavrin::ENO_STRATEGY_ANALYZER_INTERNAL_REG_FAIL;
        }
        // Added only after init succeeded, so the strategy holds no half-initialised analyzer.
        strategy->addAnalyzer(analyzer);
    }
    return 0;
}

}  // namespace algo
