#include "framework/event/event_log.h"

#include <atomic>

namespace kiv {

namespace {
std::atomic<EventLogWriter> logWriter{nullptr};
}  // namespace

void setEventLogWriter(EventLogWriter writer) noexcept {
    logWriter.store(writer, std::memory_order_release);
}

void writeEventError(const EventLogSite& site, const std::string& message) noexcept {
    EventLogWriter writer = logWriter.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    // A failing logger must not turn a logged error into a second one.
    try {
        writer(EventLogTarget::FrameworkError, site, message);
        writer(EventLogTarget::ErrorCategory, site, message);
    } catch (...) {
    }
}

}  // namespace kiv
