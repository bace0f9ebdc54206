#pragma once

// One-line text forms of the value types, for logs and the Python module's representations.
// They read like JSON but are not: texts are not escaped and booleans are True / False.

#include <string>

#include "tavrin/export.h"
#include "tavrin/value_types.h"

namespace Tavrin {

TAVRIN_API std::string print(const Account& value);
TAVRIN_API std::string print(const BackTestParam& value);
TAVRIN_API std::string print(const BackTestResult& value);
TAVRIN_API std::string print(const Bar& value);
TAVRIN_API std::string print(const Instrument& value);
TAVRIN_API std::string print(const MarketParam& value);
TAVRIN_API std::string print(const OrderExecReport& value);
TAVRIN_API std::string print(const OrderStatusUpdate& value);
TAVRIN_API std::string print(const OrderUpdate& value);
TAVRIN_API std::string print(const OverallPosition& value);
TAVRIN_API std::string print(const QtyPrice& value);
TAVRIN_API std::string print(const Quote& value);
TAVRIN_API std::string print(const RefData& value);
TAVRIN_API std::string print(const StrategyExitInfo& value);
TAVRIN_API std::string print(const StrategyInfo& value);
TAVRIN_API std::string print(const StrategyPnL& value);
TAVRIN_API std::string print(const SymbolPosition& value);
TAVRIN_API std::string print(const SymbolPositionList& value);

}  // namespace Tavrin
