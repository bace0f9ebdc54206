#pragma once
// The event core's error lines. Every error is written twice: on the framework's own log at
// level error and on the "error" category log at its always-written level. The event core does
// not format or store lines itself; the logging set-up installs the writer that hands them to
// the loggers, and until it does the lines are dropped.

#include <string>

namespace kiv {

enum class EventLogTarget {
    FrameworkError,  // the framework's local log, level error
    ErrorCategory,   // the "error" category log
};

// Where a line was raised, for its "[file::function::line]|" head.
struct EventLogSite {
    const char* file;
    const char* function;  // qualified, e.g. "kiv::EventFactory::createObject"
    int line;
};

using EventLogWriter = void (*)(EventLogTarget target, const EventLogSite& site,
                                const std::string& message);

// Replaces the writer; nullptr drops the lines. Safe to call while other threads log.
void setEventLogWriter(EventLogWriter writer) noexcept;

// Writes the message as the two error lines. Never throws.
void writeEventError(const EventLogSite& site, const std::string& message) noexcept;

}  // namespace kiv

#define KIV_EVENT_SITE(function) (::kiv::EventLogSite{__FILE__, function, __LINE__})
