#pragma once
// Helpers over the factor service's compact result.

#include <vector>

#include "protocol/factor.h"

namespace Tavrin {

// Decodes the result from its bytes (raises the codec's exceptions); empty bytes leave it as is.
void binToObj(const std::vector<char>& bytes, algo::CompactFactorField& result);
// True when no factor of either map holds a symbol.
bool is_compact_field_empty(const algo::CompactFactorField& result);

}  // namespace Tavrin
