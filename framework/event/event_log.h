#pragma once
// The event core's error lines. Every error is written twice: on the framework's own log at
// level error and on the "error" category log at its always-written level, each line headed
// "[file::function::line]|" like every log line. The writer can be replaced (tests capture the
// lines through it); by default it hands the lines to those two loggers.

#include <string>

namespace kiv {

enum class EventLogTarget {
    FrameworkError,  // the framework's local log, level error
    ErrorCategory,   // the "error" category log
};

// Where a line was raised, for its head.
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

}  // namespace kiv

#define KIV_EVENT_SITE(function) (::kiv::EventLogSite{__FILE__, function, __LINE__})
