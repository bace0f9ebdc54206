/*
 * Formats a day's progress and puts it on the stream, redrawing one line on a terminal and
 * thinning the output elsewhere; the first call at 100 % or more silences all later ones.
 */
#include "engine/backtest/bt_progress.h"

namespace algo {

std::string BTProgressLine::text(const std::string& date, int32_t percent, int64_t bars, int64_t elapsedMs) {
    std::string line = "replay " + date + ": " + std::to_string(percent) + " % of the trade days";
    if (elapsedMs > 0) line += ", " + std::to_string(bars * 1000 / elapsedMs) + " bars/s";
    return line;
}

void BTProgressLine::onDay(const std::string& date, int32_t percent, int64_t bars, int64_t elapsedMs) {
    if (ended_) return;
    const bool last = percent >= 100;
    if (terminal_) {
        // Back to the line's start, the new text, the rest of the old one cleared.
        out_ << '\r' << text(date, percent, bars, elapsedMs) << "\033[K";
        if (last) out_ << '\n';
        out_.flush();
    } else if (percent >= nextTenth_ || last) {
        out_ << text(date, percent, bars, elapsedMs) << std::endl;
        // A jump skips the tenths it passed: after 34 the next plain line is due at 40.
        nextTenth_ = (percent / 10 + 1) * 10;
    }
    ended_ = last;
}

}  // namespace algo
