// A strategy library for the console program's loader tests, built several times with
// different exports. It writes each call it gets to standard output, and "unloaded" when the
// loader unloads it, so a test reads the order of the teardown from the program's output.
//
//   PROBE_VERSION="..."   the text "version" returns
//   PROBE_NO_DELETE       no "delStrategy"
//   PROBE_NO_VERSION      no "version"
//   PROBE_NULL_ANALYZER   "createStrategy" returns null

#include <cstdio>

#include "tavrin/strategy_api.h"

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class ProbeAnalyzer : public Tavrin::StrategyAnalyzer {};

__attribute__((destructor)) void onUnload() { say("unloaded"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    say("createStrategy");
#ifdef PROBE_NULL_ANALYZER
    return nullptr;
#else
    return new ProbeAnalyzer;
#endif
}

#ifndef PROBE_NO_DELETE
__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) {
    say("delStrategy");
    delete analyzer;
}
#endif

#ifndef PROBE_NO_VERSION
__attribute__((visibility("default"))) const char* version() { return PROBE_VERSION; }
#endif
}
