#pragma once
// The process-wide logging of the set-up and shutdown tests: set up under one temporary root.

#include <string>

#include "framework/log/log_setup.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace kiv_test {

// Made before the logging singletons, so it is removed after them at exit.
inline const TempDir& root() {
    static TempDir dir;
    return dir;
}

inline std::string logPath() { return root() / "qlog"; }

inline void setUpLogging() { Tavrin::init_logging(logPath(), "info"); }

inline std::string categoryFile(const std::string& name) {
    return logPath() + "/logs/Tavrin/logs.Tavrin_" + name + "_" +
           kiv_test::logFileDay() + ".log";
}

inline void flushAll() {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
}

}  // namespace kiv_test
