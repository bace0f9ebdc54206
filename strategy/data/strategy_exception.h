#pragma once
// The strategy side's error: a framework exception with a text and a code (0 when built from
// the text alone). Users catch it as std::exception; the strategy runtime reads the code.
//
//   throw StrategyException("Invalid Symbol: '" + symbol + "'");
//   throw StrategyException("analyzer value not found!", ENO_STRATEGY_ANALYZER_PARAMS_LOSS);

#include <cstdint>
#include <string>

#include "framework/base/rz_exception.h"

namespace Tavrin {

KIV_DECLARE_EXCEPTION(StrategyException, kiv::RZ_Exception);

}  // namespace Tavrin
