// The event core's error lines reach the framework log and the "error" category log, once
// each, with the usual head. The loggers' flush threads run, hence the suite's name.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "framework/event/ev_payloads.h"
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

// Both heads as written: the factory's unit "EventInterface", and the typed access's fixed
// unit "event/EventInterface" kept whole (not cut at its '/').
TEST(EventLogThreadTest, ErrorLinesReachBothLogsWithTheirHeads) {
    const std::string logPath = root() / "qlog";
    Tavrin::init_logging(logPath, "info");

    EXPECT_FALSE(kiv::EventFactory::getInstance()->createObject(77301));
    kiv::EventPtr plain = kiv::EventFactory::getInstance()->createObject(9101);
    ASSERT_TRUE(plain);
    EXPECT_THROW(plain->getObject<kiv::EVReq>(), std::runtime_error);
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();

    const std::string created = "]|EventFactory::createObject:77301, Event Value:77301";
    const std::string access =
        "]|Event::getObject, event:9101,class:kiv.EVReq, error:std::bad_cast";
    const std::string errorLog =
        logPath + "/logs/Tavrin/logs.Tavrin_error_" +
        kiv_test::logFileDay() + ".log";
    const std::string frameworkLog = kiv::frameworkLogBase(logPath) + ".log";
    const std::pair<std::string, std::string> expected[] = {
        {frameworkLog, "*[EventInterface::kiv::EventFactory::createObject::111" + created},
        {errorLog, "*[EventInterface::kiv::EventFactory::createObject::112" + created},
        {frameworkLog, "*[event/EventInterface::kiv::Event::getObject::108" + access},
        {errorLog, "*[event/EventInterface::kiv::Event::getObject::109" + access},
    };
    for (const auto& [file, shape] : expected) {
        int matching = 0;
        for (const std::string& line : kiv_test::readLines(file)) {
            matching += kiv_test::matchesShape(line, shape);
        }
        EXPECT_EQ(matching, 1) << shape << " in " << file << ":\n" << kiv_test::readFile(file);
    }
}

}  // namespace
