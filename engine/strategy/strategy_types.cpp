/*
 * Turns an execution timing into its enumerator's name; values outside the enumeration fall past
 * the switch.
 */
#include "engine/strategy/strategy_types.h"

namespace algo {

std::string toString(ExecutionTiming value) {
    switch (value) {
        case ET_LOW: return "ET_LOW";
        case ET_HIGH: return "ET_HIGH";
        case ET_IMMEDIATE: return "ET_IMMEDIATE";
    }
    return "";
}

}  // namespace algo
