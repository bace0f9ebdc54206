#pragma once
// The framework's own log (LocalRollLogger) and the object on which the SDK sets the levels of
// its category loggers (EventLog).
//
// The framework log is one size-rolled file, "<log path>.log" rolled into "<log path>1.log" and
// "<log path>2.log", written by its own flush thread once the logging set-up has run. Until then
// it has no path and its lines are discarded. Framework code tests the level before it writes
// (KIV_FLOG in framework/log/rz_log.h).

#include <mutex>

#include "framework/base/rz_singleton.h"
#include "framework/log/rz_logger.h"

namespace kiv {

// The framework log's creation: at process exit it is stopped (what is queued is written, later
// lines are dropped) but not freed, since a network thread that outlives main may still be in the
// middle of a line. The stopped object stays reachable here.
template <typename T>
class CreateStoppedAtExit {
public:
    static T* create() { return new T; }
    static void destroy(T* t) {
        t->stop();
        retired() = t;
    }

private:
    static T*& retired() {
        static T* kept = nullptr;
        return kept;
    }
};

class LocalRollLogger : public RZ_Singleton<LocalRollLogger, CreateStoppedAtExit, PhoneixLifetime> {
  public:
    using RollLogger = RZ_Logger<RollWriteT, RZ_RollBySize>;

    static constexpr int32_t kMaxSize = 10485760;
    static constexpr int32_t kMaxFiles = 3;

    RollLogger& logger() { return logger_; }
    RZ_LoggerThreadGroup& group() { return group_; }

    // Once: writes what is queued and ends the flush thread; later lines are dropped.
    void stop();

    ~LocalRollLogger() override = default;

  private:
    friend class CreateStoppedAtExit<LocalRollLogger>;
    LocalRollLogger() = default;

    RollLogger logger_;
    RZ_LoggerThreadGroup group_;  // destroyed first: stops and detaches the roll object
    std::mutex stopMutex_;
    bool stopped_ = false;  // under stopMutex_
};

class EventLog : public RZ_Singleton<EventLog> {
  public:
    ~EventLog() override = default;

  private:
    friend class CreateUsingNew<EventLog>;
    EventLog() = default;
};

}  // namespace kiv
