#pragma once
// The results of one local back-test: every order update and closed position of the day, the
// day's figures with the strategy's positions at each day end, the run's total at the close,
// and the four result files under "result/" of the working directory.
//
//   auto result = std::make_shared<algo::BTResult>(backTestId);
//   result->setStartTime(kiv::RZ_Util::nowMs());                // at the run's first trade day
//   result->onOrderUpdate(update);                              // during the day
//   result->onClosedPositions(closed);
//   algo::BackTestDailyUpdate day = result->onBTResultDetail(detail, positions, clock->nowMs());
//   result->onBTResultTotal(total, 100);                        // state 5; the files are written
//
// Dates are the trade day's local midnight in epoch milliseconds. The class has no lock: the
// runner calls it from its event handlers and its day-end and finish steps, never at once.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/backtest_result.h"

namespace algo {

class BTResult {
  public:
    using Positions = std::map<std::string, SymbolPositionList>;

    explicit BTResult(const std::string& backTestId);
    virtual ~BTResult() = default;

    std::string getBackTestId() const { return record.backTestId; }
    void setBackTestParam(const BackTestParam& param) { record.param = param; }
    // The wall-clock time (epoch ms) the run started, kept in the record's run information.
    void setStartTime(int64_t startMs) { record.runInfo.startTime = startMs; }

    // Keeps an order's first update, then only its partial fills and final states.
    void onOrderUpdate(const OrderUpdate& update);
    // Sets each position's profit (per cent) and keeps it until the day end.
    void onClosedPositions(ClosedPositionList closed);
    // Closes the day: appends its detail to the record and its position, order and
    // closed-position records to the daily lists; returns what the strategy side is sent.
    BackTestDailyUpdate onBTResultDetail(const BTResultDetail& detail, const Positions& positions, int64_t now);
    // Closes the run (state 5) and writes the result files; what saveResultFiles answers.
    std::string onBTResultTotal(const BTResultTotal& total, int32_t progress);

    // Net gain of one closed position in per cent of its cost; 0 for a side other than long or
    // short, or a cost of (nearly) 0.
    double calcClosedPositionProfit(const ClosedPosition& position) const;
    // Net gain of a day's closed positions as a fraction of their cost.
    double calcDailyClosePositionProfit(const std::vector<ClosedPosition>& positions) const;
    // Share of all recorded closed positions whose PnL is above 0; 0 with none.
    double calcWinRatio() const;

    const BackTestPositionDailyRsp& getPositionDailyRsp() const { return positionDailyRsp; }
    const BackTestOrderDailyRsp& getOrderDailyRsp() const { return orderDailyRsp; }
    const BackTestClosedPositionDailyRsp& getClosedPositionDailyRsp() const { return closedPositionDailyRsp; }
    const BackTestRecord& getRecord() const { return record; }
    // The runner compresses and empties the daily lists when it sends them.
    BackTestPositionDailyRsp& positionDaily() { return positionDailyRsp; }
    BackTestOrderDailyRsp& orderDaily() { return orderDailyRsp; }
    BackTestClosedPositionDailyRsp& closedPositionDaily() { return closedPositionDailyRsp; }

    // Writes result/backtest_record.zdat, close_position.zdat, daily_position.zdat and
    // daily_order.zdat, each under a temporary name then renamed. Empty, or one line naming
    // the first file (or the folder) that could not be made, opened, written or renamed and
    // the system's reason; each such file is reported on "logic" and "error", and then none
    // of the four is left behind.
    std::string saveResultFiles() const;
    // Removes the four files an earlier run left, so that a run that does not finish leaves
    // none that look like its own; one line on "logic" naming those it removed.
    void removeEarlierResultFiles() const;

  private:
    BackTestPositionDaily keepPositions(const BTResultDetail& detail, const Positions& positions);
    BackTestOrderDaily keepOrders(int64_t date, int64_t now);
    BackTestClosedPositionDaily keepClosedPositions(int64_t date);

    std::map<std::string, OrderUpdate> orders;
    ClosedPositionList closedPositions;
    BackTestPositionDailyRsp positionDailyRsp;
    BackTestOrderDailyRsp orderDailyRsp;
    BackTestClosedPositionDailyRsp closedPositionDailyRsp;
    BackTestRecord record;
};

}  // namespace algo
