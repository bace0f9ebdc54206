/*
 * Maps app, server and name to a daily-rolled logger and runs the flush thread these loggers
 * share. setLogInfo fixes the root; the first request for a name then creates its logger under the
 * monitor and attaches it to LoggerThread's group. The logger objects are owned by a list outside
 * the registry, so clearing the map leaves old pointers valid. A generation counter, raised after
 * the root changes or the map is cleared, makes each CategorySite look its logger up again.
 */
#include "framework/log/remote_time_logger.h"

#include <memory>
#include <vector>

#include "framework/util/rz_file.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// Every category logger ever made. Never destroyed: statements may keep their logger until the
// very end of the process, after the registry's own exit-time destruction.
std::vector<std::unique_ptr<RemoteTimeLogger::TimeLogger>>& allTimeLoggers() {
    static auto* loggers = new std::vector<std::unique_ptr<RemoteTimeLogger::TimeLogger>>;
    return *loggers;
}

std::string joinPath(const std::string& a, const std::string& b) {
    return a + "/" + b;
}

}  // namespace

// ---- LoggerThread -------------------------------------------------------------------------

LoggerThread::LoggerThread() {
    group_.start(1);
}

LoggerThread::~LoggerThread() {
    stop();
}

void LoggerThread::stop() {
    // Held while the queue is written, so a second caller returns only when the first has
    // finished.
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    group_.stop();  // writes everything queued first
}

// ---- RemoteTimeLogger ---------------------------------------------------------------------

RemoteTimeLogger::~RemoteTimeLogger() {
    clearLoggers();
}

void RemoteTimeLogger::setLogInfo(const std::string& app, const std::string& server,
                                  const std::string& logPath) {
    std::string directory;
    {
        Lock guard(*this);
        app_ = app;
        server_ = server;
        logPath_ = logPath;
        configured_ = true;
        // Copied under the monitor so that the directory can be created after its release, without
        // holding up lookups on disk work.
        directory = directoryLocked();
    }
    RZ_File::makeDirs(directory);
    bumpGeneration();
}

std::string RemoteTimeLogger::logDirectory() const {
    Lock guard(*this);
    return directoryLocked();
}

std::string RemoteTimeLogger::directoryLocked() const {
    return joinPath(joinPath(logPath_, app_), server_);
}

RemoteTimeLogger::TimeLogger* RemoteTimeLogger::logger(const std::string& name) {
    Lock guard(*this);
    // With app "logs" and server "Tavrin", the name "logic" gives the key logs\Tavrin\logic; a
    // changed app or server therefore leads to a new logger.
    std::string key = app_ + "\\" + server_ + "\\" + name;
    auto found = loggers_.find(key);
    if (found != loggers_.end()) return found->second;

    // The list has no lock of its own; the monitor held here guards it.
    auto& all = allTimeLoggers();
    all.push_back(std::make_unique<TimeLogger>());
    TimeLogger* created = all.back().get();
    // Configured before it enters the map and before the monitor is released, so no other thread
    // can find a half-set logger.
    initTimeLoggerLocked(created, name, "%Y%m%d");
    loggers_.emplace(key, created);
    return created;
}

void RemoteTimeLogger::initTimeLogger(TimeLogger* logger, const std::string& name,
                                      const std::string& format) {
    Lock guard(*this);
    initTimeLoggerLocked(logger, name, format);
}

void RemoteTimeLogger::initTimeLoggerLocked(TimeLogger* logger, const std::string& name,
                                            const std::string& format) {
    // Without setLogInfo there is no place to write to: the roll's empty path discards.
    if (configured_) {
        std::string base = joinPath(directoryLocked(), app_ + "." + server_ + "_" + name);
        logger->getRoll()->init(base, format);
    }
    logger->setFlags(TimeLogger::HEAD_TIME);
    logger->getRoll()->attachToGroup(LoggerThread::getInstance()->group());
}

void RemoteTimeLogger::clearLoggers() {
    {
        Lock guard(*this);
        // After the first clearing, later calls, the destructor's included, leave the map and the
        // generation alone.
        if (cleared_) return;
        cleared_ = true;
        loggers_.clear();
    }
    bumpGeneration();
}

// ---- CategorySite -------------------------------------------------------------------------

RemoteTimeLogger::TimeLogger& CategorySite::refresh(uint32_t generation) {
    RemoteTimeLogger::TimeLogger* found = RemoteTimeLogger::getInstance()->logger(name_);
    cached_.store(found, std::memory_order_release);
    // Stored after the pointer, so a reader that sees this generation also sees the logger. The
    // number was read before the lookup: if it was raised meanwhile, the next line refreshes
    // again.
    generation_.store(generation, std::memory_order_release);
    return *found;
}

void setLoggerLevelByText(const std::string& name, const std::string& levelText) {
    struct Entry {
        const char* text;
        int32_t level;
    };
    static constexpr Entry kLevels[] = {{"debug", kLogDebug},
                                        {"info", kLogInfo},
                                        {"warn", kLogWarn},
                                        {"error", kLogError},
                                        {"none", kLogNone}};
    std::string lower = RZ_Util::lower(levelText);
    int32_t level = kLogDebug;
    for (const Entry& entry : kLevels) {
        // "WARN" is lowered to "warn" and gives 3; a text that matches no entry keeps debug.
        if (lower == entry.text) level = entry.level;
    }
    RemoteTimeLogger::TimeLogger* logger = RemoteTimeLogger::getInstance()->logger(name);
    logger->setLevel(level);
    logger->addFlags(RemoteTimeLogger::TimeLogger::HEAD_LEVEL);
}

}  // namespace kiv
