/*
 * Routes the event core's log lines through one replaceable function pointer. The public write
 * functions turn a level or an error into one or two targets and pass them to writeLine, which
 * calls the current writer and swallows what it throws. The default writer then picks the
 * framework log, the "error" category or the "event" category by target.
 */
#include "framework/event/event_log.h"

#include <atomic>
#include <ostream>

#include "framework/base/rz_thread.h"
#include "framework/log/rz_log.h"

namespace kiv {

namespace {

std::atomic<EventLogWriter> logWriter{&writeToEventLoggers};

std::string lineHead(const EventLogSite& site) {
    std::string head = "[";
    head += site.file;
    head += "::";
    head += site.function;
    head += "::";
    head += std::to_string(site.line);
    head += "]|";
    return head;
}

// Constant initialisation makes the site usable by code that runs during the dynamic
// initialisation of other units.
constinit CategorySite eventLog("event");

int32_t eventLevelOf(EventLogTarget target) {
    switch (target) {
        case EventLogTarget::EventError:
            return kLogError;
        case EventLogTarget::EventWarn:
            return kLogWarn;
        case EventLogTarget::EventInfo:
            return kLogInfo;
        case EventLogTarget::EventAny:
            return kLogAny;
        // The FrameworkError and ErrorCategory targets do not get here, since writeToEventLoggers
        // handles them in cases of their own.
        default:
            return kLogDebug;
    }
}

EventLogTarget eventTargetOf(int32_t level) {
    // Tested before the range check below, so that kLogAny keeps its own target whatever its
    // number is.
    if (level == kLogAny) return EventLogTarget::EventAny;
    if (level <= kLogError) return EventLogTarget::EventError;
    if (level == kLogWarn) return EventLogTarget::EventWarn;
    if (level == kLogInfo) return EventLogTarget::EventInfo;
    return EventLogTarget::EventDebug;
}

void writeLine(EventLogTarget target, const EventLogSite& site, const std::string& message) {
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // replaces the writer in between.
    EventLogWriter writer = logWriter.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    // A failing logger must not turn a logged error into a second one.
    try {
        writer(target, site, message);
    } catch (...) {
    }
}

}  // namespace

void writeToEventLoggers(EventLogTarget target, const EventLogSite& site,
                         const std::string& message) {
    switch (target) {
        case EventLogTarget::FrameworkError:
            KIV_FLOG(kLogError) << lineHead(site) << message << std::endl;
            return;
        case EventLogTarget::ErrorCategory: {
            static constinit CategorySite errorLog("error");
            errorLog.logger().any() << lineHead(site) << message << std::endl;
            return;
        }
        default:
            eventLog.logger().stream(eventLevelOf(target))
                << RZ_Thread::currentThreadId() << "|" << lineHead(site) << message << std::endl;
            return;
    }
}

EventLogWriter setEventLogWriter(EventLogWriter writer) noexcept {
    return logWriter.exchange(writer, std::memory_order_acq_rel);
}

bool eventLogAdmits(int32_t level) noexcept {
    EventLogWriter writer = logWriter.load(std::memory_order_acquire);
    if (writer == nullptr) return false;
    if (writer != &writeToEventLoggers) return true;
    try {
        // A larger level is more verbose: a log set to kLogWarn admits kLogError lines but not
        // kLogInfo ones.
        return eventLog.logger().getLevel() >= level;
    } catch (...) {
        // The function is noexcept, so a logger that cannot be reached counts as one that admits
        // nothing.
        return false;
    }
}

void writeEventLine(int32_t level, const EventLogSite& site, const std::string& message) noexcept {
    writeLine(eventTargetOf(level), site, message);
}

void writeErrorCategoryLine(const EventLogSite& site, const std::string& message) noexcept {
    writeLine(EventLogTarget::ErrorCategory, site, message);
}

void writeEventLibraryError(const EventLogSite& site, const std::string& message) noexcept {
    // Only the "event" line depends on that log's level; the "error" category line is handed to
    // the writer regardless.
    if (eventLogAdmits(kLogError)) writeLine(EventLogTarget::EventError, site, message);
    writeLine(EventLogTarget::ErrorCategory, site, message);
}

void writeEventError(const EventLogSite& site, const std::string& message) noexcept {
    writeLine(EventLogTarget::FrameworkError, site, message);
    // The second line of a pair carries the next line number, as operators know the pairs.
    writeLine(EventLogTarget::ErrorCategory, EventLogSite{site.file, site.function, site.line + 1},
              message);
}

// The pointer must hold an exception, because rethrowing a null one is undefined. An exception
// with an empty text leaves its handler without returning and ends at the last line, like one of a
// foreign type.
std::string exceptionLine(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (!text.empty()) return "exception:" + text;
    } catch (...) {
    }
    return "unknown exception.";
}

}  // namespace kiv
