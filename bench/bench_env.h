#pragma once
// Workload sizes a benchmark takes from the environment: a count from 1 to `most`, anything else
// a line on standard error and the default, so a typo never sizes an allocation.

#include <cstdio>
#include <cstdlib>

namespace bench_env {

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
