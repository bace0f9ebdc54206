#include "engine/res/global_config.h"

#include "engine/base/engine_env.h"

namespace algo {

namespace {

// The market codes of the engine, set up before any code runs.
const std::string kMarketCS = "CS";
const std::string kMarketCF = "CF";
const std::string kMarketHK = "HK";
const std::string kMarketSJ = "SJ";
const std::string kMarketIDX = "IDX";
const std::string kMarketPLA = "PLA";

}  // namespace

GlobalConfig::GlobalConfig()
    : markets{kMarketCS, kMarketCF, kMarketHK, kMarketSJ}, indexMarkets{kMarketIDX, kMarketPLA} {
    // The engine's market side reads the run mode through its seam; from now on it reads ours.
    setRunModeSource([this] { return runMode.load(std::memory_order_relaxed); });
}

GlobalConfig::~GlobalConfig() { setRunModeSource({}); }

std::string GlobalConfig::getMarketCurrency(const std::string& market) const {
    return market == kMarketHK ? "HKD" : "CNY";
}

GlobalConfigGuard::GlobalConfigGuard()
    : runMode(GlobalConfig::getInstance()->runMode.load()),
      forwardTickQuotes(GlobalConfig::getInstance()->forwardTickQuotes.load()) {}

GlobalConfigGuard::~GlobalConfigGuard() {
    GlobalConfig* config = GlobalConfig::getInstance();
    config->setRunMode(runMode);
    config->setForwardTickQuotes(forwardTickQuotes);
}

}  // namespace algo
