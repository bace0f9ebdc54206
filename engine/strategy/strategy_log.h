#pragma once
// Log lines of a strategy's own units: each starts with the strategy id (getStrategyId() of the
// object whose member writes it). A failure is one error line on "logic" and the same on "error".

#include "engine/base/engine_env.h"
#include "framework/log/rz_log.h"

#define STRATEGY_LOG(level, message) KIV_CLOG("logic", level) << getStrategyId() << message << std::endl
#define STRATEGY_ERROR_LOG(message) KIV_CLOG("error", any) << getStrategyId() << message << std::endl
#define STRATEGY_FAILURE(message) ALGO_LOG_FAILURE(getStrategyId() << message)

namespace algo {
// Whether "logic" writes debug lines: a debug line whose text is costly to build asks first.
inline bool logicDebugOn() { return KIV_CATEGORY_SITE("logic").logger().getLevel() >= kiv::kLogDebug; }
}  // namespace algo

#define STRATEGY_DEBUG(message)                                 \
    do {                                                        \
        if (::algo::logicDebugOn()) STRATEGY_LOG(debug, message); \
    } while (0)
