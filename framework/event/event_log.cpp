#include "framework/event/event_log.h"

#include <atomic>
#include <ostream>

#include "framework/log/rz_log.h"

namespace kiv {

namespace {

std::atomic<EventLogWriter> logWriter{&writeToEventLoggers};

std::string lineHead(const EventLogSite& site) {
    std::string head = "[";
    head += log_detail::sourceFileName(site.file);
    head += "::";
    head += site.function;
    head += "::";
    head += std::to_string(site.line);
    head += "]|";
    return head;
}

}  // namespace

void writeToEventLoggers(EventLogTarget target, const EventLogSite& site,
                         const std::string& message) {
    if (target == EventLogTarget::FrameworkError) {
        KIV_FLOG(kLogError) << lineHead(site) << message << std::endl;
        return;
    }
    static constinit CategorySite errorLog("error");
    errorLog.logger().any() << lineHead(site) << message << std::endl;
}

EventLogWriter setEventLogWriter(EventLogWriter writer) noexcept {
    return logWriter.exchange(writer, std::memory_order_acq_rel);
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
