#pragma once
// One-time set-up of all logging at start-up and one-time stop of the framework's services at
// release, with the registration points through which the higher layers plug in their parts.
//
// The start-up code sets the hooks it has before it calls Tavrin::init_logging; a hook left
// empty is skipped (setLoggerLevel and initLog fall back to the framework's own version).

#include <cstdint>
#include <functional>
#include <string>

namespace kiv {

struct LogSetupHooks {
    // Tavrin::set_eno_language: called with 1 (the Chinese texts).
    std::function<void(int32_t language)> setEnoLanguage;
    // Tavrin::register_eno_messages: fills the result-code message table.
    std::function<void()> registerEnoMessages;
    // Installs eventIdName / eventIdByName in kiv::EventFactory::setNameConverters.
    std::function<void()> installEventNameConverters;
    // Tavrin::set_logger_level on kiv::EventLog; default setLoggerLevelByText.
    std::function<void(const std::string& name, const std::string& level)> setLoggerLevel;
    // Tavrin::init_log; default initCategoryLogs.
    std::function<void(const std::string& logPath, const std::string& level)> initLog;
    // kiv::Communicator::terminate: the first step of frameworkShutdown.
    std::function<void()> terminateCommunicator;
};

// The process's hooks. Set them before start-up; they are read without a lock.
LogSetupHooks& logSetupHooks();

// Sets a category logger's level through the setLoggerLevel hook (or the framework's version).
void setLoggerLevel(const std::string& name, const std::string& level);

// The category loggers' set-up: root "<log path>/logs/Tavrin", "logic" and "rocks" at the
// level text, and the first "logic" line "log init succ!!!|log_level:...|log_path:...".
void initCategoryLogs(const std::string& logPath, const std::string& level);

// The framework log's path without ".log": beside the category logs, under the log path
// ("<log path>/logs/Tavrin/logs.Tavrin_framework"), never in the working directory.
std::string frameworkLogBase(const std::string& logPath);

// Once per process: stops the RPC communicator, the framework log's flush thread, the category
// loggers' flush thread, and forgets the category loggers. Lines logged afterwards are dropped.
void frameworkShutdown();

}  // namespace kiv

namespace Tavrin {

// Sets up logging: result-code messages in Chinese, event names, the framework log at
// frameworkLogBase + ".log" (10 MiB, 3 files, level KIV, millisecond time and thread id in every head)
// with its flush thread, then the category loggers. Always true.
bool init_logging(const std::string& logPath, const std::string& level);

}  // namespace Tavrin
