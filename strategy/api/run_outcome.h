#pragma once
// How the process's strategy run ended, for a program that runs one (the console program's exit
// status). Read it after wait_for_shutdown has returned and before Tavrin::release().
//
//   api->wait_for_shutdown(-1);
//   const bool failed = Tavrin::strategyRunExitCode() != 0;

#include "tavrin/export.h"

namespace Tavrin {

// The code of the exit that ended the registry's strategy run (the code on_terminate was given):
// not 0 for a run that failed; 0 for one that ended normally, one that has not ended, or when no
// strategy runs.
TAVRIN_API int strategyRunExitCode();

}  // namespace Tavrin
