#pragma once
// Runs one user strategy library on the calling thread: loads it, checks its three exported
// functions ("createStrategy", "delStrategy", "version") and its interface version, creates
// and registers the analyzer, starts the strategy from the configuration and runs its event
// loop until the strategy stops, then tears down in a fixed order: the analyzer (through the
// library's "delStrategy"), Tavrin::release(), the library, the strategy API object last.
// Every step reports one line in fixed texts, diagnostics to standard error, progress to
// standard output.
//
//   const RunResult result = runStrategyLibrary("./libma_cross.so", "config.json");
//   return result == RunResult::Completed ? 0 : 1;
//
// After an exception the library stays loaded: objects it made may still be referenced by the
// process-wide runtime until exit.
//
// A SIGINT or SIGTERM is handed in with interruptRun from a thread of the program's. During the
// start-up (from the runner's first step until init returns) it ends the start-up the way a
// script's Ctrl-C does, through the API's exit on that thread: the download stops at its next
// report, the days it stored stay held, the run is released once init has returned, and the
// runner writes "interrupted during start-up". Later it asks the run to stop at the next
// quote-group boundary.

#include <string>

namespace Tavrin::cli {

// The version text a library must reach: compared by characters (strcmp order), so "10.0.0"
// orders before it.
inline constexpr const char* kMinimumLibraryVersion = "3.0.285_16b0eea";

enum class RunResult {
    Completed,       // the event loop ran until the strategy stopped
    NotLoaded,       // the library, one of its functions or its version was refused
    InitFailed,      // init returned a non-zero code
    RunFailed,       // the run ended with a failure code (the code on_terminate was given)
    Failed,          // an exception left the run
    ConfigRefused,   // the --config value names no file and is no JSON text
    Interrupted,     // stopped by SIGINT or SIGTERM (runInterruptedBy() says which)
};

// True when the library's text orders before the minimum.
bool versionTooOld(const char* libraryVersion);

// `configValue` is the --config value, resolved as a file name, "@path", "-" or "env:NAME".
RunResult runStrategyLibrary(const std::string& path, const std::string& configValue);

// Stops the run for `signalNumber`; never from a signal handler (it locks and logs). True when
// the signal came before the replay: a start-up under way is ended (the call returns once it has
// ended and the run is released), one not begun yet ends as it begins. False when the replay is
// asked to stop at the next quote-group boundary; "stopping at the next quote group (...)" on
// standard error then follows the request, and "interrupted at simulated date" follows that line.
bool interruptRun(int signalNumber);

// The signal that interrupted the start-up or the replay, or 0.
int runInterruptedBy();

}  // namespace Tavrin::cli
