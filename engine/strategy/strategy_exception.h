#pragma once
// The engine's strategy error: a message and a code, an ENO_ code or -1 for malformed input.
// The strategy data's lookups and updates throw it; a strategy's event entry catches it.
//
//   throw algo::StrategyException("symbol instument not found! symbol=" + symbol, 333);
//   catch (const algo::StrategyException& e) { e.getErrCode(); }

#include "framework/base/rz_exception.h"

namespace algo {

KIV_DECLARE_EXCEPTION(StrategyException, kiv::RZ_Exception);

}  // namespace algo
