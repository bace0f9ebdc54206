#pragma once
// What the console program needs of a run beyond the public API, exported narrowly (as the
// configuration value's resolver is): interrupting the run where it stands, whether it ended so,
// and which of the strategy's callbacks let an exception out.
//
//   Tavrin::interruptStrategyRun(SIGINT);       // from a thread of the program's
//   api->wait_for_shutdown(-1);                  // returns at the next quote-group boundary
//   if (int signal = Tavrin::strategyRunInterruptedBy()) ...
//
// Any thread; none of them may be called from a signal handler (they lock and log).

#include "tavrin/export.h"

namespace Tavrin {

// The run stops at the next quote-group boundary (at once when no group is under way).
TAVRIN_API void interruptStrategyRun(int signalNumber);
// The signal the run was stopped for, or 0 when it was not interrupted.
TAVRIN_API int strategyRunInterruptedBy();
// The name of the strategy callback ("on_bar", ...) whose exception last left it, or null.
TAVRIN_API const char* failedStrategyCallback();

// The bridge notes a callback whose exception leaves it (the exception goes on unchanged).
void noteFailedCallback(const char* name);

}  // namespace Tavrin
