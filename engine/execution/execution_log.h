#pragma once
// Log lines of the execution manager: each starts with the bound strategy's id (getStrategyId()
// of the manager whose member writes it). A failure is one error line on "logic" and the same on
// "error".

#include "engine/base/engine_env.h"
#include "framework/log/rz_log.h"

#define EXEC_LOG(level, message) KIV_CLOG("logic", level) << getStrategyId() << message << std::endl
#define EXEC_ERROR_LOG(message) KIV_CLOG("error", any) << getStrategyId() << message << std::endl
#define EXEC_FAILURE(message) ALGO_LOG_FAILURE(getStrategyId() << message)
