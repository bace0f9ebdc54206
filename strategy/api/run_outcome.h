#pragma once
// How the process's strategy run ended, for a program that runs one (the console program's exit
// status). Read it after wait_for_shutdown has returned and before Tavrin::release().
//
//   api->wait_for_shutdown(-1);
//   if (Tavrin::strategyRunExitCode() != 0) std::cerr << Tavrin::strategyRunFailure() << std::endl;

#include <string>

#include "tavrin/export.h"

namespace Tavrin {

// The code of the exit that ended the registry's strategy run (the code on_terminate was given):
// not 0 for a run that failed; 0 for one that ended normally, one that has not ended, or when no
// strategy runs.
TAVRIN_API int strategyRunExitCode();
// The line that says why that run failed: "run failed, code <code> [<the code's text>]: <the
// exit's message>" (the message left out when it is the code's text or empty); empty when
// strategyRunExitCode() is 0. The Python module says the same of the same run.
TAVRIN_API std::string strategyRunFailure();

}  // namespace Tavrin
