/*
 * Hands run interrupts and their query to RunInterrupt, and shares one process-wide atomic
 * callback name between threads.
 */
#include "strategy/api/run_control.h"

#include <atomic>

#include "strategy/runtime/run_interrupt.h"

namespace Tavrin {

namespace {

std::atomic<const char*> failedCallback{nullptr};

}  // namespace

void interruptStrategyRun(int signalNumber) { RunInterrupt::request(signalNumber); }

int strategyRunInterruptedBy() { return RunInterrupt::stoppedBy(); }

const char* failedStrategyCallback() { return failedCallback.load(); }

// Keeps the pointer, not a copy, so the text must outlive later reads.
void noteFailedCallback(const char* name) { failedCallback.store(name); }

}  // namespace Tavrin
