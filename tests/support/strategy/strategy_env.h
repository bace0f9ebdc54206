#pragma once
// The strategy tests' start-up and log lines: the event catalogue registered as start-up does,
// the market zone pinned, logging under a temporary root at info level; LogWatch reads what a
// category log received since it was made.
//
//   [[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();
//   strategy_test::LogWatch log;  ...  EXPECT_EQ(log.logicCount("error bar timestamp!"), 1);

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "framework/event/framework_events.h"
#include "framework/log/local_roll_logger.h"
#include "framework/log/log_setup.h"
#include "framework/log/remote_time_logger.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tests/framework/log/log_test_util.h"

namespace strategy_test {

inline const kiv_test::TempDir& logRoot() {
    static kiv_test::TempDir dir;
    return dir;
}

inline std::string categoryFile(const std::string& name) {
    return logRoot() / "qlog" + "/logs/Tavrin/logs.Tavrin_" + name + "_" + kiv_test::logFileDay() +
           ".log";
}

inline std::string readCategory(const std::string& name) {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
    return kiv_test::readFile(categoryFile(name));
}

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        Tavrin::init_logging(logRoot() / "qlog", "info");
    }
};

inline ::testing::Environment* registerEnvironment() { return ::testing::AddGlobalTestEnvironment(new Environment); }

// Polls until `done` holds; false after ms (a generous bound: what comes over loopback on a
// loaded machine).
inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LogWatch {
  public:
    LogWatch() : at_(readCategory("logic").size()) {}
    std::string logic() const {
        const std::string text = readCategory("logic");
        return at_ < text.size() ? text.substr(at_) : std::string();
    }
    int logicCount(const std::string& piece) const { return kiv_test::countOf(logic(), piece); }

  private:
    size_t at_;
};

}  // namespace strategy_test
