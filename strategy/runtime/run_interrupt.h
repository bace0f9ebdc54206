#pragma once
// A request from outside the strategy (the console program's SIGINT or SIGTERM) to end the run
// where it stands: the strategy's loop stops at the next quote-group boundary, and the run is
// then known to have been interrupted by that signal.
//
//   RunInterrupt::request(SIGINT);            // a thread of the program's, never a signal handler
//   ...                                        // the loop: a group ends, the proxy stops
//   if (int signal = RunInterrupt::stoppedBy()) ...   // "interrupted"
//
// Process-wide, as the one strategy of a process is. request stores the signal and pushes a
// nudge into every watched queue, so a loop that waits for an event that never comes (a remote
// back-test not started) looks at the request; the nudge is an inbound id no handler takes.
// Every operation may be called from any thread; pending and stoppedBy are single atomic loads.

#include <memory>

namespace Tavrin {

class EventQueue;

class RunInterrupt {
  public:
    static void request(int signalNumber);
    // The requested signal, or 0.
    static int pending();
    // The loop stopped for the request.
    static void markStopped();
    // The signal that stopped the run, or 0 when it ran to its end (or is still running).
    static int stoppedBy();
    // The queue to nudge on a request; held weakly.
    static void watch(const std::shared_ptr<EventQueue>& queue);
};

}  // namespace Tavrin
