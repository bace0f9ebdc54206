#pragma once
// The replay's progress line, on standard error while a local back-test runs: the simulated
// date, the share of the run's trade days done and the bars replayed per second.
//
//   BTProgressLine line(std::cerr, isatty(STDERR_FILENO) == 1);
//   line.onDay("20240118", 40, 28800, 950);   // after each simulated day
//   // replay 20240118: 40 % of the trade days, 30315 bars/s
//
// On a terminal the line is rewritten in place every day and ended at 100 %; elsewhere (a log
// file, a pipe) it is written as a line of its own each time the share passes a tenth. The
// runner's worker alone calls it.

#include <cstdint>
#include <ostream>
#include <string>

namespace algo {

class BTProgressLine {
  public:
    BTProgressLine(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    void onDay(const std::string& date, int32_t percent, int64_t bars, int64_t elapsedMs);

    // "replay <date>: <percent> % of the trade days, <n> bars/s" (no rate before a millisecond).
    static std::string text(const std::string& date, int32_t percent, int64_t bars, int64_t elapsedMs);

  private:
    std::ostream& out_;
    bool terminal_;
    int32_t nextTenth_ = 10;  // the share at which the next plain line is due
    bool ended_ = false;
};

}  // namespace algo
