#pragma once
// The event core's error lines. Every error is written twice: on the framework's own log at
// level error and on the "error" category log at its always-written level, each line headed
// "[file::function::line]|" like every log line. The writer can be replaced (tests capture the
// lines through it); by default it hands the lines to those two loggers.
//
// The hub, the delivery threads and the timer also write to the "event" category log, whose
// lines begin with the calling thread's id and "|" before the head; their errors go there at
// level error and to the "error" category log (writeEventLibraryError).

#include <cstdint>
#include <exception>
#include <string>

#include "framework/log/rz_log_function.h"

namespace kiv {

enum class EventLogTarget {
    FrameworkError,  // the framework's local log, level error
    ErrorCategory,   // the "error" category log
    EventError,      // the "event" category log at level error
    EventWarn,       // ... at level warn
    EventDebug,      // ... at level debug
    EventInfo,       // ... at level info
    EventAny,        // ... written at every level
};

// Where a line was raised, for its head. `file` is written whole: KIV_EVENT_SITE passes the
// source file's name without its folders, a fixed site its unit name as operators know it
// ("event/EventInterface").
struct EventLogSite {
    const char* file;
    const char* function;  // qualified, e.g. "kiv::EventFactory::createObject"
    int line;
};

using EventLogWriter = void (*)(EventLogTarget target, const EventLogSite& site,
                                const std::string& message);

// The default writer: the framework log and the "error" category log.
void writeToEventLoggers(EventLogTarget target, const EventLogSite& site,
                         const std::string& message);

// Replaces the writer (nullptr drops the lines) and returns the one it replaced. Safe to call
// while other threads log.
EventLogWriter setEventLogWriter(EventLogWriter writer) noexcept;

// Writes the message as the two error lines. Never throws.
void writeEventError(const EventLogSite& site, const std::string& message) noexcept;

// Whether a line of the level (kLogError, kLogWarn, kLogInfo or kLogDebug) on the "event" log would be
// written; always true while a replacement writer is installed. Lets callers skip building
// texts that nobody reads.
bool eventLogAdmits(int32_t level) noexcept;

// One line on the "event" log at the level (kLogAny, kLogError, kLogWarn, kLogInfo or
// kLogDebug). Never throws.
void writeEventLine(int32_t level, const EventLogSite& site, const std::string& message) noexcept;

// One line on the "error" category log alone. Never throws.
void writeErrorCategoryLine(const EventLogSite& site, const std::string& message) noexcept;

// An error in the two lines of the hub and its threads: the "event" log at level error, when
// that log admits errors, then the "error" category log. Never throws.
void writeEventLibraryError(const EventLogSite& site, const std::string& message) noexcept;

// The line for a caught exception: "exception:" + its text, or "unknown exception." for one
// without text.
std::string exceptionLine(const std::exception_ptr& error);

// The file name of a site, cut from its path while compiling: hot paths build a site on every
// delivery, and scanning the path there cost more than the rest of the delivery's bookkeeping.
consteval const char* eventSiteFileName(const char* path) {
    return log_detail::sourceFileName(path).data();
}

}  // namespace kiv

#define KIV_EVENT_SITE(function) \
    (::kiv::EventLogSite{::kiv::eventSiteFileName(__FILE__), function, __LINE__})
