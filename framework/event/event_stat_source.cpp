/*
 * Holds one process-wide function pointer that supplies the statistics report; it can be swapped
 * atomically while other threads are asking, and null means no report.
 */
#include "framework/event/event_stat_source.h"

#include <atomic>

namespace kiv {

namespace {
std::atomic<EventStatReportSource> reportSource{nullptr};
}  // namespace

// The release half of the exchange pairs with the acquire load in eventStatReport, so a thread
// that sees the new source also sees what was set up before it was plugged in.
EventStatReportSource setEventStatReportSource(EventStatReportSource source) noexcept {
    return reportSource.exchange(source, std::memory_order_acq_rel);
}

StatReportPtr eventStatReport() {
    // Loaded once into a local, so that the null check and the call use the same pointer even if
    // the source is replaced in between.
    EventStatReportSource source = reportSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : StatReportPtr();
}

}  // namespace kiv
