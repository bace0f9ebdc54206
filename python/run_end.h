#pragma once

// How a Python script's strategy run ends when something other than the strategy ends it: a
// Python exception out of a callback, Ctrl-C (SIGINT), SIGTERM, or a run that failed.
//
// The library's threads must be stopped and joined before the exception reaches the script: a
// script that does not catch it ends the interpreter, and a library thread still running then
// aborts the process. So the bindings of init and wait_for_shutdown end the run (StrategyApi.exit)
// before they let such an exception out; a later exit() of the script's own is harmless.
//
// Signals, while init or the blocking wait_for_shutdown run:
//  - SIGINT, when Python's own default handler has it (KeyboardInterrupt): noted besides, so
//    that a start-up busy in the library (the cache download) is ended within a second by a
//    thread of the module; KeyboardInterrupt then comes out of init. In the loop the binding
//    checks Python's signals between two steps, and the exception comes out there.
//  - SIGTERM, when it has its default action (the process would die on the spot, mid-write):
//    noted instead, and the call raises SystemExit(143) once the run is ended, the status a
//    killed process shows. Python code running meanwhile (a callback busy in a loop or blocked
//    in a read) is interrupted as by Ctrl-C, when Python's own SIGINT handler is in place, so
//    the run ends at any moment.
// A handler the script set itself is left alone. Either way the console line "interrupted" (with
// the last simulated date once the replay has one) goes to standard error first.

#include <pybind11/pybind11.h>

#include <csignal>
#include <functional>
#include <string>

#include "tavrin/strategy_api.h"

namespace tavrin_py {

namespace py = pybind11;

// Installs the notes of the signals above for its lifetime (the outermost one only) and puts
// the previous handlers back; the outermost one clears the note when it begins and ends.
class SignalNotes {
  public:
    SignalNotes();
    ~SignalNotes();
    SignalNotes(const SignalNotes&) = delete;
    SignalNotes& operator=(const SignalNotes&) = delete;

  private:
    bool outermost_ = false;
    bool interrupt_ = false;
    bool terminate_ = false;
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
};

// The signal noted since the outermost SignalNotes began: 0, SIGINT or SIGTERM.
int notedSignal();

// Runs the library's start-up `start` (a form of api.init); a noted signal meanwhile ends it
// (see above).
int initGuarded(Tavrin::StrategyApi& api, const std::function<int()>& start);

// Ends the run after `error` left the loop: the line "interrupted" for an interrupt, then exit;
// raises SystemExit(143) instead of the KeyboardInterrupt that a noted SIGTERM caused.
void endRunAfter(Tavrin::StrategyApi& api, const py::error_already_set& error);

// Between two steps of the loop and after a step: a noted SIGTERM becomes SystemExit(143).
void raiseNotedTermination();

// The exit a run's on_terminate is given, noted by the analyzer's trampoline before the
// script's override runs; init clears it.
void noteRunExit(int code, const std::string& message);

// Once the loop has ended: a run whose exit carried a failure code (the runs the console program
// ends with status 1) is ended and raises RuntimeError with the console program's line, "run
// failed, code <code> [<the code's text>]: <the exit's message>".
void raiseIfRunFailed(Tavrin::StrategyApi& api);

}  // namespace tavrin_py
