#pragma once

// How start-up and the strategy API configure the daily category loggers.

#include <string>

namespace Tavrin {

// Exact, case-sensitive: "debug" 5, "info" 4, "warn" 3, "error" 2, "none" 1; anything else,
// the empty text among them, selects debug (5).
int log_level_from_name(const std::string& name);

}  // namespace Tavrin
