#pragma once
// The engine settings: in which kind of deployment the engine runs and which markets it trades.
// Components ask the singleton at the point of use and read one field; they never hold it.
//
//   auto* config = algo::GlobalConfig::getInstance();
//   if (config->runMode < 2) ...                          // a local back-test
//   for (const std::string& market : config->getMarkets()) ...
//   std::string currency = config->getMarketCurrency("HK");   // "HKD"
//
// Defaults: run mode 0, markets "CS", "CF", "HK", "SJ", index markets "IDX", "PLA", tick quotes
// not forwarded. Run mode 0 or 1 is a local back-test, 2 simulated trading on live quotes, 3
// the same with the branches of its own. The market lists never change; the run mode and the
// forwarding flag are atomics that any thread may read while another sets them (a deployment
// or a test; GlobalConfigGuard restores them). On creation the object becomes the source of
// algo::runMode() (engine/base/engine_env.h); its destruction at exit restores the default.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/base/rz_singleton.h"

namespace algo {

class GlobalConfig : public kiv::RZ_Singleton<GlobalConfig, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    const std::vector<std::string>& getMarkets() const { return markets; }
    const std::vector<std::string>& getIndexMarkets() const { return indexMarkets; }
    // "HKD" for exactly "HK", "CNY" for any other text (the empty one too).
    std::string getMarketCurrency(const std::string& market) const;

    void setRunMode(int32_t mode) noexcept { runMode.store(mode, std::memory_order_relaxed); }
    void setForwardTickQuotes(bool forward) noexcept { forwardTickQuotes.store(forward, std::memory_order_relaxed); }

    // Read directly: config->runMode, config->forwardTickQuotes.
    std::atomic<int32_t> runMode{0};
    std::atomic<bool> forwardTickQuotes{false};

    ~GlobalConfig() override;

  private:
    friend class kiv::CreateUsingNew<GlobalConfig>;
    GlobalConfig();

    const std::vector<std::string> markets;
    const std::vector<std::string> indexMarkets;
};

// Keeps the run mode and the forwarding flag of the settings and puts them back when it goes
// out of scope, so a test that changes them leaves the next one the values it found.
class GlobalConfigGuard {
  public:
    GlobalConfigGuard();
    ~GlobalConfigGuard();
    GlobalConfigGuard(const GlobalConfigGuard&) = delete;
    GlobalConfigGuard& operator=(const GlobalConfigGuard&) = delete;

  private:
    const int32_t runMode;
    const bool forwardTickQuotes;
};

}  // namespace algo
