#pragma once
// Workload sizes a benchmark takes from the environment: a count from 1 to `most`, anything else
// a line on standard error and the default, so a typo never sizes an allocation.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_env {

// backtrader's source folder: TAVRIN_BACKTRADER, else the shared peers folder beside the project
// (../shared/peers/backtrader from the project root).
inline std::string backtraderFolder(const std::string& projectRoot) {
    const char* given = std::getenv("TAVRIN_BACKTRADER");
    if (given != nullptr && *given != '\0') return given;
    return projectRoot + "/../shared/peers/backtrader";
}

// The machine's load: the 1-, 5- and 15-minute averages of /proc/loadavg, or "unknown".
inline std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

inline int countFromEnvironment(const char* name, int fallback, int most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > most) {
        std::fprintf(stderr, "%s=%s is not a count from 1 to %d; using %d\n", name, text, most, fallback);
        return fallback;
    }
    return static_cast<int>(value);
}

}  // namespace bench_env
