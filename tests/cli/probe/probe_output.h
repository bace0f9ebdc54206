// What the probe strategies share: a setting from the environment and a line on standard output,
// flushed at once so that a test reading the pipe sees it before the run goes on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace probe {

// The environment variable's value, or "" when it is not set.
inline std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace probe
