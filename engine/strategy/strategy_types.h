#pragma once
// The small vocabularies of a strategy: its run state (SS_*), the state of an external
// strategy's process (SPS_*), its language (SL_*) and type (ST_*), and how urgently its analyzers
// run (ET_*), each with its name function.
//
//   if (algo::isExternalStrategyType(conf.type)) ...
//   KIV_CLOG("logic", info) << "state=" << algo::toString(algo::SS_RUNNING) << std::endl;  // "SS_RUNNING"
//
// The first four are the protocol's enumerations (their names come with the generated code);
// the execution timing is the engine's own. Plain values, no state.

#include <cstdint>
#include <string>

#include "protocol/strategy_conf.h"
#include "protocol/strategy_state.h"

namespace algo {

// How soon an analyzer runs after its data changed.
enum ExecutionTiming : int32_t {
    ET_LOW = 0,
    ET_HIGH = 1,
    ET_IMMEDIATE = 2,
};

// "ET_LOW", "ET_HIGH", "ET_IMMEDIATE"; empty for another value.
std::string toString(ExecutionTiming value);

// One of the types a strategy can be built as (ST_SINGLE_INTERNAL to ST_MULITI_EXTERNAL).
inline bool isKnownStrategyType(int32_t type) { return type >= ST_SINGLE_INTERNAL && type <= ST_MULITI_EXTERNAL; }
// ST_SINGLE_EXTERNAL or ST_MULITI_EXTERNAL: the analyzers run outside the engine.
inline bool isExternalStrategyType(int32_t type) { return type == ST_SINGLE_EXTERNAL || type == ST_MULITI_EXTERNAL; }
// ST_MULITI_INTERNAL or ST_MULITI_EXTERNAL.
inline bool isMultiStrategyType(int32_t type) { return type == ST_MULITI_INTERNAL || type == ST_MULITI_EXTERNAL; }

}  // namespace algo
