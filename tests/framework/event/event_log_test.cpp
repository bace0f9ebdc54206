// The event core's error lines reach the framework log and the "error" category log, once
// each, with the usual head. The loggers' flush threads run, hence the suite's name.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "framework/event/event_factory.h"
#include "framework/log/log_setup.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace {

// Made before the logging singletons, so it is removed after them at exit.
const kiv_test::TempDir& root() {
    static kiv_test::TempDir dir;
    return dir;
}

TEST(EventLogThreadTest, UnknownIdLinesReachBothLogs) {
    const std::string logPath = root() / "qlog";
    Tavrin::init_logging(logPath, "info");

    EXPECT_FALSE(kiv::EventFactory::getInstance()->createObject(77301));
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();

    const std::string message = "]|EventFactory::createObject:77301, Event Value:77301";
    const std::pair<std::string, std::string> files[] = {
        {logPath + ".log", "*[EventInterface::kiv::EventFactory::createObject::111" + message},
        {logPath + "/logs/Tavrin/logs.Tavrin_error_" + kiv::RZ_Util::formatNow("%Y%m%d") + ".log",
         "*[EventInterface::kiv::EventFactory::createObject::112" + message},
    };
    for (const auto& [file, shape] : files) {
        int matching = 0;
        for (const std::string& line : kiv_test::readLines(file)) {
            matching += kiv_test::matchesShape(line, shape);
        }
        EXPECT_EQ(matching, 1) << file << ":\n" << kiv_test::readFile(file);
    }
}

}  // namespace
