/*
 * Brings logging up at start-up and takes it down at release. init_logging calls the hooks that
 * are set, gives the framework log its path, level and flush thread, then leaves the category
 * loggers to the initLog hook or to initCategoryLogs. frameworkShutdown ends the services in a
 * fixed order. The hooks are one shared object, so they have to be filled before either runs.
 */
#include "framework/log/log_setup.h"

#include <atomic>
#include <mutex>

#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"

namespace kiv {

namespace {

// The utilities' error lines: the framework log, and the "error" category when asked.
void writeCompressError(std::string_view message, bool errorCategoryToo) {
    KIV_FLOG(kLogError) << message << std::endl;
    if (errorCategoryToo) KIV_CLOG("error", any) << message << std::endl;
}

}  // namespace

LogSetupHooks& logSetupHooks() {
    static LogSetupHooks hooks;
    return hooks;
}

void setLoggerLevel(const std::string& name, const std::string& level) {
    const LogSetupHooks& hooks = logSetupHooks();
    if (hooks.setLoggerLevel) {
        hooks.setLoggerLevel(name, level);
    } else {
        setLoggerLevelByText(name, level);
    }
}

void initCategoryLogs(const std::string& logPath, const std::string& level) {
    // Has to precede the levels: registry keys contain app and server, so a level set earlier
    // would land on a logger that later lookups no longer find.
    RemoteTimeLogger::getInstance()->setLogInfo("logs", "Tavrin", logPath);
    setLoggerLevel("logic", level);
    setLoggerLevel("rocks", level);
    KIV_CLOG("logic", info) << "log init succ!!!|log_level:" << level << "|log_path:" << logPath
                            << std::endl;
}

std::string frameworkLogBase(const std::string& logPath) { return logPath + "/logs/Tavrin/logs.Tavrin_framework"; }

void frameworkShutdown() {
    static std::atomic<bool> done{false};
    static std::mutex shutdownMutex;
    if (done.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(shutdownMutex);
    if (done.load(std::memory_order_relaxed)) return;
    // Set before the work, so a call made from inside the terminate hook returns at the first test
    // instead of locking the mutex again.
    done.store(true, std::memory_order_release);

    // The communicator ends while both flush threads still run, so what it logs on the way down
    // can still be written.
    if (const auto& terminate = logSetupHooks().terminateCommunicator) terminate();
    LocalRollLogger::getInstance()->stop();
    LoggerThread::getInstance()->stop();
    RemoteTimeLogger::getInstance()->clearLoggers();
}

}  // namespace kiv

namespace Tavrin {

bool init_logging(const std::string& logPath, const std::string& level) {
    const kiv::LogSetupHooks& hooks = kiv::logSetupHooks();
    if (hooks.setEnoLanguage) hooks.setEnoLanguage(1);
    if (hooks.registerEnoMessages) hooks.registerEnoMessages();
    if (hooks.installEventNameConverters) hooks.installEventNameConverters();
    kiv::CompressUtil::setErrorWriter(&kiv::writeCompressError);

    kiv::LocalRollLogger* local = kiv::LocalRollLogger::getInstance();
    kiv::LocalRollLogger::RollLogger& framework = local->logger();
    // The path is set before the attach below, so the flush thread meets a roll object that is
    // already configured.
    framework.getRoll()->init(kiv::frameworkLogBase(logPath), kiv::LocalRollLogger::kMaxSize,
                              kiv::LocalRollLogger::kMaxFiles);
    framework.setLevelByName("KIV");
    framework.addFlags(kiv::LocalRollLogger::RollLogger::HEAD_THREAD |
                       kiv::LocalRollLogger::RollLogger::HEAD_MS_TIME);
    local->group().start(1);
    framework.getRoll()->attachToGroup(&local->group());

    if (hooks.initLog) {
        hooks.initLog(logPath, level);
    } else {
        kiv::initCategoryLogs(logPath, level);
    }
    return true;
}

}  // namespace Tavrin
