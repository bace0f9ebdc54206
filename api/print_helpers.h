#pragma once

// Pieces of the value types' text forms that are not exported.

#include <string>
#include <vector>

#include "tavrin/value_types.h"

namespace Tavrin {

// "[ " + element texts joined by ", " + "]".
std::string print_ladder(const std::vector<QtyPrice>& ladder);
// "<code>{<name>}", or "" for a code outside the table.
std::string order_type_text(int code);
std::string order_status_text(int code);
std::string exec_type_text(int code);

}  // namespace Tavrin
