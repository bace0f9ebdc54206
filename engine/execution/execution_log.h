#pragma once
// Log lines of the execution manager: each starts with the bound strategy's id (getStrategyId()
// of the manager whose member writes it). A failure is one error line on "logic" and the same on
// "error". A line below the "logic" logger's level builds none of its texts.

#include <cstdint>

#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "framework/log/rz_log.h"

namespace algo::exec_log_level {
constexpr int32_t any = kiv::kLogAny;
constexpr int32_t error = kiv::kLogError;
constexpr int32_t warn = kiv::kLogWarn;
constexpr int32_t info = kiv::kLogInfo;
constexpr int32_t debug = kiv::kLogDebug;
}  // namespace algo::exec_log_level

#define EXEC_LOG(level, message)                                                            \
    do {                                                                                    \
        if (::algo::logicWrites(::algo::exec_log_level::level)) {                           \
            KIV_CLOG("logic", level) << getStrategyId() << message << std::endl;            \
        }                                                                                   \
    } while (0)
#define EXEC_ERROR_LOG(message) KIV_CLOG("error", any) << getStrategyId() << message << std::endl
#define EXEC_FAILURE(message) ALGO_LOG_FAILURE(getStrategyId() << message)
