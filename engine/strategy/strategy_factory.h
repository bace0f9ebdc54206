#pragma once
// Turns a strategy description into a running engine strategy inside a container: checks its
// type, language and remote mode, picks the class (algo::Strategy or algo::ExternalStrategy),
// gives it an execution manager of its own, builds its internal analyzers by class name and
// lists it in the container.
//
//   int32_t eno = 0;
//   algo::Strategy* strategy = algo::StrategyFactory::createStrategy(info, container, eno);
//   if (strategy == nullptr) return eno;   // 306, 310, 311, 323, 331, the data's or container's code
//
// Analyzer classes come from kiv::ObjectFactoryMgr<algo::IStrategyAnalyzer>; execution
// managers from the maker installed with algo::setExecutionManagerMaker (none: 311). A strategy
// that fails anywhere is destroyed before null returns: once listed, through its container.
// Static functions; the tables are read-only after start-up, so any thread may call.

#include <cstdint>
#include <map>
#include <string>

#include "engine/strategy/strategy_data.h"

namespace algo {

class IStrategyContainer;
class Strategy;

class StrategyFactory {
  public:
    // The container holds the new strategy from then on; null with eno set on failure.
    static Strategy* createStrategy(const StrategyInfo& info, IStrategyContainer* container, int32_t& eno);
    // The strategy object for initialised data, listed in the container; null with eno set.
    static Strategy* createGenericStrategy(const StrategyData& data, IStrategyContainer* container, int32_t& eno);
    // 0, or 323 for a null strategy or an analyzer that cannot be built or initialised.
    static int32_t regInternalAnalyzers(Strategy* strategy, StrategyData& data);

    // The external configuration of a language text ("SL_PYTHON"); the default one when none.
    static StrategyExternalConfig getExternalConfig(const std::string& languageText);
    // Pairs every external strategy copies into the init info it answers.
    static const std::map<std::string, std::string>& getExtraParams();
};

}  // namespace algo
