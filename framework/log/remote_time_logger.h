#pragma once
// The SDK's named category loggers ("logic", "error", "event", "rocks", "rocks_bin",
// "rocks_bin_error"): one RZ_Logger<TimeWriteT, RZ_RollByTime> per name, created on its first
// request, writing one file per local day:
//
//   <log path>/<app>/<server>/<app>.<server>_<name>_YYYYMMDD.log
//
// All category loggers share one flush thread, owned by LoggerThread. A category logger lives
// until the process ends, so a statement may keep the logger it found (CategorySite does): after
// clearLoggers a name maps to a new logger, and loggers from before stay valid but are no longer
// written once their flush thread stopped.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_monitor.h"
#include "framework/base/rz_singleton.h"
#include "framework/log/rz_logger.h"

namespace kiv {

// Owner of the category loggers' flush thread group (one thread, started on creation).
class LoggerThread : public RZ_Singleton<LoggerThread, CreateUsingNew, PhoneixLifetime> {
  public:
    RZ_LoggerThreadGroup* group() { return &group_; }
    // Once: writes what is queued, then ends the thread. Later lines are dropped.
    void stop();

    ~LoggerThread() override;

  private:
    friend class CreateUsingNew<LoggerThread>;
    LoggerThread();

    RZ_LoggerThreadGroup group_;
    std::mutex stopMutex_;
    bool stopped_ = false;  // under stopMutex_
};

class RemoteTimeLogger : public RZ_HandleBase,
                         public RZ_ThreadLock,
                         public RZ_Singleton<RemoteTimeLogger> {
  public:
    using TimeLogger = RZ_Logger<TimeWriteT, RZ_RollByTime>;

    // Stores the names and the root and creates "<log path>/<app>/<server>". Called once by the
    // logging set-up, before any category logger is asked for.
    void setLogInfo(const std::string& app, const std::string& server, const std::string& logPath);

    // The logger of `name`, created and configured on first request. The registry keeps it for
    // the life of the process. Before setLogInfo a logger discards its lines.
    TimeLogger* logger(const std::string& name);

    // Configures a new logger: daily file "<dir>/<app>.<server>_<name>_<time>.log", flags
    // HEAD_TIME, attached to the category loggers' flush thread.
    void initTimeLogger(TimeLogger* logger, const std::string& name, const std::string& format);

    // Once: forgets every logger; a later request creates a new one.
    void clearLoggers();

    // "<log path>/<app>/<server>".
    std::string logDirectory() const;

    // Changes whenever a name may map to another logger (setLogInfo, clearLoggers).
    static uint32_t generation() { return generation_.load(std::memory_order_acquire); }

    ~RemoteTimeLogger() override;

  private:
    friend class CreateUsingNew<RemoteTimeLogger>;
    RemoteTimeLogger() = default;

    std::string directoryLocked() const;
    void initTimeLoggerLocked(TimeLogger* logger, const std::string& name,
                              const std::string& format);
    static void bumpGeneration() { generation_.fetch_add(1, std::memory_order_acq_rel); }

    std::string app_;      // under the monitor
    std::string server_;   // under the monitor
    std::string logPath_;  // under the monitor
    bool configured_ = false;
    bool cleared_ = false;
    std::map<std::string, TimeLogger*> loggers_;  // owned for the life of the process

    static inline std::atomic<uint32_t> generation_{0};
};

// One statement's memory of its category logger: after the first line a statement finds its
// logger with two atomic loads, without the registry's lock.
class CategorySite {
  public:
    explicit constexpr CategorySite(const char* name) noexcept : name_(name) {}

    RemoteTimeLogger::TimeLogger& logger() {
        uint32_t current = RemoteTimeLogger::generation();
        if (generation_.load(std::memory_order_acquire) == current) {
            if (RemoteTimeLogger::TimeLogger* found = cached_.load(std::memory_order_acquire)) {
                return *found;
            }
        }
        return refresh(current);
    }

  private:
    RemoteTimeLogger::TimeLogger& refresh(uint32_t generation);

    const char* name_;
    std::atomic<RemoteTimeLogger::TimeLogger*> cached_{nullptr};
    std::atomic<uint32_t> generation_{UINT32_MAX};
};

// Sets a category logger's level from a level text, as the SDK's set_logger_level does:
// lower-cased "debug" 5, "info" 4, "warn" 3, "error" 2, "none" 1, anything else 5; the level
// name is then shown in the logger's heads.
void setLoggerLevelByText(const std::string& name, const std::string& levelText);

}  // namespace kiv
