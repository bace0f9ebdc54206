#pragma once
// What the engine's components look up by name, behind settable sources, so that the registry
// and settings built later plug in without these components linking them:
//
//   kiv::EventSubscription* hub = algo::getRemoteSessionServer("res-global");
//   if (algo::runMode() == 2) ...
//
//   algo::setSessionServerLookup([](const std::string& res) { return registry.serverOf(res); });
//   algo::setRunModeSource([] { return settings.runMode; });
//
// Defaults: the session server is kiv::EventManager's of that resource name (created when
// absent); the run mode is 0. Setting a source is safe while other threads look up; a source
// is called without any lock held here, on the caller's thread. Setting an empty function
// restores the default.

#include <cstdint>
#include <functional>
#include <string>

#include "framework/event/event_subscription.h"

namespace algo {

using SessionServerLookup = std::function<kiv::EventSubscription*(const std::string& resName)>;
using RunModeSource = std::function<int32_t()>;

void setSessionServerLookup(SessionServerLookup lookup);
// Never null with the default lookup.
kiv::EventSubscription* getRemoteSessionServer(const std::string& resName);
// Changes with every setSessionServerLookup, so a caller may keep the server it found until then.
uint64_t sessionServerLookupGeneration() noexcept;

void setRunModeSource(RunModeSource source);
int32_t runMode();

// The resource name of a local back-test's engine.
inline const std::string kGlobalResName = "res-global";

}  // namespace algo

// A failure of an engine component: at error level on "logic" and again on "error", whatever
// its level. The message is a stream expression, evaluated for each line.
#define ALGO_LOG_FAILURE(message)                                 \
    do {                                                          \
        KIV_CLOG("logic", error) << message << std::endl;         \
        KIV_CLOG("error", any) << message << std::endl;           \
    } while (0)
