#pragma once
// The three-day run worked out by hand: "600000.CS" trading in lots of 100 (T+1, no margin),
// account "u1-CS" with 1,000,000, three daily bars, and a listener that records every report and
// books each fill into the account record through withAccount, as the positions side will.
//
//   matching_support::loadHandRunData();
//   matching_support::resetHandRunAccount("res-global", matching_support::kStartCash);
//   matching_support::BookingRecorder recorder("res-global");
//   adaptor->registerListener(&recorder);
//   adaptor->onQuote(matching_support::handBar(matching_support::kHandBars[0], 86400));
//
// handRunSteps gives the run step by step with the reports, day cash and open volume the
// back-test adaptors give; hand_run_check.h plays it against an adaptor. Single-threaded, like
// the adaptors it feeds.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/order/down_stream_adaptor.h"
#include "engine/order/order_wrapper.h"
#include "protocol/quote.h"

namespace matching_support {

constexpr int32_t kD1 = 20210104;
constexpr int32_t kD2 = 20210105;
constexpr int32_t kD3 = 20210106;
constexpr double kStartCash = 1000000;
constexpr double kVolumeRatio = 0.1;
inline const std::string kSymbol = "600000.CS";
inline const std::string kUser = "u1";
inline const std::string kAccountId = "u1-CS";
inline const std::string kStrategy = "hand";

struct HandBar {
    int32_t date;
    double open;
    double close;
    double volume;
};
inline const HandBar kHandBars[] = {{kD1, 10.00, 10.50, 50000}, {kD2, 10.40, 10.20, 20000}, {kD3, 9.90, 9.80, 100000}};

// Market time (UTC+8) of day on a date, as epoch ms.
int64_t marketTime(int32_t date, int32_t hour, int32_t minute = 0);

// The reference-data and calendar fixture, with the run's instrument fields set.
void loadHandRunData();
// User "u1" and its account "u1-CS" at the given cash, created when missing.
void resetHandRunAccount(const std::string& resName, double cash);
// A bar of the run stamped at 15:00 of its date, covering spanSeconds.
algo::Quote handBar(const HandBar& bar, int64_t spanSeconds);
algo::OrderWrapperPtr handOrder(const std::string& id, int32_t side, int32_t positionEffect, int32_t orderType,
                                int32_t tif, double qty, double price, int64_t created, int32_t tradeDate);

struct BookedReport {
    int32_t execType = 0;
    std::string id;  // the order's external id when it has one (a strategy's instruction), else its id
    std::string message;
    double fillQty = 0;
    double fillPrice = 0;
    int64_t fillTime = 0;
    double cumQty = 0;
    double avgPx = 0;
    int32_t ordStatus = 0;
    int64_t modified = 0;  // the order's last stamp
    int32_t code = 0;      // a refused cancel's or amendment's code; 0 on a report
};

class BookingRecorder : public algo::IDownStreamListener {
  public:
    explicit BookingRecorder(std::string resName) : resName_(std::move(resName)) {}
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override;
    // Files the refusal as an EXEC_REJECTED entry of the request, with its code.
    void onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code, const std::string& message) override;

    std::vector<BookedReport> reports;
    double sharesHeld = 0;

  private:
    std::string resName_;
};

constexpr double kNoEntry = std::numeric_limits<double>::quiet_NaN();  // the adaptor holds no entry

struct HandEntry {
    int32_t date = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    std::string id;
    int32_t side = 0;
    int32_t positionEffect = 0;
    int32_t orderType = 0;
    int32_t tif = 0;
    double qty = 0;
    double price = 0;
};

struct HandReport {
    std::string id;
    int32_t execType = 0;
    double fillQty = 0;
    double fillPrice = 0;
    int64_t fillTime = 0;  // 0: no execution
    std::string message;
};

// One step of the run: a bar (15:00 of its date), an order entered at its time, or the day end;
// then the reports it gives and the adaptor's day cash and open volume (kNoEntry: none held).
struct HandStep {
    enum class Kind { kBar, kOrder, kDayEnd };
    std::string when;
    Kind kind = Kind::kBar;
    int bar = -1;
    HandEntry order;
    std::vector<HandReport> reports;
    double dayCash = kNoEntry;
    double volumeLeft = kNoEntry;
    // The order of the step's last report afterwards (kNoEntry: not checked).
    double cumQty = kNoEntry;
    double avgPx = kNoEntry;
};

// The run as the daily-bar back-test adaptor gives it (dailyBars), or the minute-bar one on
// the same bars as 60-second bars.
std::vector<HandStep> handRunSteps(bool dailyBars);

}  // namespace matching_support
