#pragma once
// Where the delivery threads report their queue lengths: the client runtime's statistics
// report, once the RPC layer plugs its source in at start-up. Until then nothing is reported,
// so delivering events never starts the client runtime.

#include "framework/base/rz_handle.h"
#include "framework/stat/stat_report.h"

namespace kiv {

using StatReportPtr = RZ_AutoPtr<StatReport>;
using EventStatReportSource = StatReportPtr (*)();

// Replaces the source (nullptr: report nothing) and returns the one it replaced. Safe while
// delivery threads run.
EventStatReportSource setEventStatReportSource(EventStatReportSource source) noexcept;

// The source's report; null when no source is plugged in.
StatReportPtr eventStatReport();

}  // namespace kiv
