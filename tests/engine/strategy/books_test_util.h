#pragma once
// What the strategy-books tests share: the logs set up once under a temporary root (so lines can
// be counted), quotes, fills and positions made in one line each.

#include <gtest/gtest.h>

#include <string>

#include "common/start_logging.h"
#include "framework/log/remote_time_logger.h"
#include "engine/order/order_wrapper.h"
#include "framework/log/log_test_util.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/quote.h"
#include "protocol/strategy_state.h"
#include "support/engine/engine_fixture.h"
#include "support/engine/strategy_books.h"

namespace books_test {

inline const kiv_test::TempDir& logRoot() {
    static kiv_test::TempDir dir;
    return dir;
}

inline void setUpLogging() {
    static const bool once = [] {
        Tavrin::setup_logging(false, logRoot() / "qlog", "info");
        return true;
    }();
    (void)once;
}

// The whole category file of today, after everything written so far has been flushed.
inline std::string categoryText(const std::string& name) {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
    return kiv_test::readFile(logRoot() / "qlog" + "/logs/Tavrin/logs.Tavrin_" + name + "_" +
                              kiv_test::logFileDay() + ".log");
}

// Counts a text in a category log from the moment it is made: seen() is how often it was
// written since.
class LogWatch {
  public:
    LogWatch(std::string category, std::string text)
        : category(std::move(category)), text(std::move(text)), before(count()) {}
    int seen() const { return count() - before; }

  private:
    int count() const { return kiv_test::countOf(categoryText(category), text); }
    std::string category;
    std::string text;
    int before;
};

inline algo::Quote quote(const std::string& symbol, double close, double preClose = 0, double preSettle = 0) {
    algo::Quote q;
    q.symbol = symbol;
    q.bid = close;
    q.ask = close + 0.01;
    q.last = close;
    q.close = close;
    q.high = close;
    q.low = close;
    q.preClose = preClose;
    q.preSettle = preSettle;
    q.settle = close;
    q.tradeDate = 20210104;
    q.timeSpan = 86400000;
    return q;
}

inline algo::ExecutionWrapperPtr fill(const std::string& symbol, int32_t side, int32_t effect, double qty,
                                      double price, int32_t tradeDate = 20210104) {
    algo::Execution execution;
    execution.baseOrder.symbol = symbol;
    execution.baseOrder.positionSide = side;
    execution.baseOrder.positionEffect = effect;
    execution.baseOrder.qty = qty;
    execution.baseOrder.price = price;
    execution.baseOrder.tradeDate = tradeDate;
    execution.baseOrder.strategyId = "S1";
    return algo::makeExecutionWrapper(execution);
}

}  // namespace books_test
