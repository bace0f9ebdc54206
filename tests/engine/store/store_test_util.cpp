/*
 * Supplies throwaway databases, log checks and made-up market data to the store tests. The
 * registered environment must run first, because it starts logging under the same temporary root
 * that the log watches read from. A watch remembers how long a log file was and later returns the
 * text beyond that point, flushing the loggers before each read. Bars, groups and ticks come from
 * fixed formulas over their arguments, so tests can rebuild the data they saved, and bars are
 * compared through their JSON text.
 */
#include "store_test_util.h"

#include <sstream>

#include "framework/log/log_setup.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "support/engine/engine_fixture.h"

namespace store_test {

namespace {

const kiv_test::TempDir& logRoot() {
    static kiv_test::TempDir dir;
    return dir;
}

std::string logPath() { return logRoot() / "qlog"; }

std::string categoryFile(const std::string& name) {
    return logPath() + "/logs/Tavrin/logs.Tavrin_" + name + "_" + kiv_test::logFileDay() + ".log";
}

// Lines can wait in two loggers before they reach the files. Both are flushed, or a watch could
// miss a line or count one written before it was made.
void flushLogs() {
    kiv::LocalRollLogger::getInstance()->group().flush();
    kiv::LoggerThread::getInstance()->group()->flush();
}

size_t fileSize(const std::string& path) {
    flushLogs();
    return kiv_test::readFile(path).size();
}

class Environment : public engine_fixture::Environment {
  public:
    void SetUp() override {
        engine_fixture::Environment::SetUp();
        logRoot();
        Tavrin::init_logging(logPath(), "info");
        engine_fixture::loadFixture();
    }
};

algo::KBar minuteBar(const std::string& symbol, int32_t tradeDate, int32_t date, int32_t hour, int32_t minute) {
    return bar(symbol, tradeDate, at(date, hour, minute));
}

}  // namespace

::testing::Environment* registerEnvironment() { return ::testing::AddGlobalTestEnvironment(new Environment); }

TempStore::TempStore(const tsb::RocksConfig& config)
    : path_(dir_ / "db"), handle_(std::make_shared<tsb::RocksWrapper>("test")) {
    const int32_t rc = handle_->open(path_, config);
    EXPECT_EQ(rc, 0) << handle_->getLastError();
}

// Closes the database even if a proxy still shares the handle, and before dir_, whose destructor
// runs later, removes the files.
TempStore::~TempStore() { handle_->close(); }

LogWatch::LogWatch() : logicAt_(fileSize(categoryFile("logic"))), errorAt_(fileSize(categoryFile("error"))) {}

std::string LogWatch::since(const std::string& category, size_t offset) const {
    flushLogs();
    const std::string text = kiv_test::readFile(categoryFile(category));
    // substr throws when the offset is beyond the end, so a file shorter than the remembered size
    // gives an empty string here.
    return offset < text.size() ? text.substr(offset) : std::string();
}

std::string LogWatch::logic() const { return since("logic", logicAt_); }
std::string LogWatch::error() const { return since("error", errorAt_); }

int64_t at(int32_t date, int32_t hour, int32_t minute, int32_t second, int32_t millis) {
    return engine_fixture::at(date, hour, minute, second) + millis;
}

algo::KBar bar(const std::string& symbol, int32_t tradeDate, int64_t timeStop) {
    const double base = symbol == kStock ? 10.0 : 4000.0;
    // The epoch minute modulo 97, in hundredths: 0.00 to 0.96. Minute 200 gives 6, so the stock
    // opens at 10.06 and closes at 10.07, with high 10.09 and low 10.04. Neighbouring minutes
    // differ, so swapped bars show up.
    const double step = static_cast<double>((timeStop / 60000) % 97) / 100.0;
    algo::KBar k;
    k.symbol = symbol;
    k.tradeDate = tradeDate;
    k.timeStop = timeStop;
    k.timeSpan = 60;
    k.open = base + step;
    k.close = base + step + 0.01;
    k.high = k.close + 0.02;
    k.low = k.open - 0.02;
    // 100 to 700 by trade date, the same for all bars of a day: 20210104 leaves 5, so 600.
    k.volume = 100.0 * static_cast<double>(tradeDate % 7 + 1);
    k.turnover = k.volume * k.close;
    k.totalVolume = k.volume * 2;
    k.totalTurnover = k.turnover * 2;
    k.preClose = base;
    k.position = symbol == kStock ? 0.0 : 1500.0;
    k.settle = k.close;
    k.preSettle = base;
    return k;
}

algo::KBarGroup stockDay(int32_t tradeDate) {
    algo::KBarGroup group;
    group.key = kStock;
    group.timeSpan = 60;
    for (int32_t m = 1; m <= 240; ++m) {
        // m counts trading minutes: 1 gives 571, 09:31; 120 gives 690, 11:30; 121 jumps the lunch
        // break to 781, 13:01; 240 gives 900, 15:00.
        const int32_t minuteOfDay = m <= 120 ? 9 * 60 + 30 + m : 13 * 60 + (m - 120);
        group.bars.push_back(minuteBar(kStock, tradeDate, tradeDate, minuteOfDay / 60, minuteOfDay % 60));
    }
    return group;
}

algo::KBarGroup futureDay(int32_t tradeDate, int32_t previousTradeDate) {
    algo::KBarGroup group;
    group.key = kFuture;
    group.timeSpan = 60;
    for (int32_t m = 1; m <= 120; ++m) {
        const int32_t minuteOfDay = 21 * 60 + m;
        // Night bars carry the previous trading day in timeStop but the new day as tradeDate, and
        // come first to keep timeStop ascending.
        group.bars.push_back(minuteBar(kFuture, tradeDate, previousTradeDate, minuteOfDay / 60, minuteOfDay % 60));
    }
    for (int32_t m = 1; m <= 60; ++m) {
        const int32_t minuteOfDay = 9 * 60 + m;
        group.bars.push_back(minuteBar(kFuture, tradeDate, tradeDate, minuteOfDay / 60, minuteOfDay % 60));
    }
    return group;
}

algo::Quote tick(const std::string& symbol, int32_t tradeDate, int64_t timeExch, size_t levels) {
    algo::Quote q;
    q.symbol = symbol;
    q.tradeDate = tradeDate;
    q.timeExch = timeExch;
    q.timeStamp = timeExch + 7;
    q.bid = 10.01;
    q.ask = 10.02;
    q.bidVol = 300;
    q.askVol = 400;
    q.last = 10.015;
    q.lastVolume = 5;
    q.lastTurnover = 50.075;
    q.totalVolume = 1000;
    q.totalTurnover = 10010.5;
    q.high = 10.5;
    q.low = 9.8;
    q.open = 10;
    q.close = 10.015;
    q.ceil = 11;
    q.floor = 9;
    q.position = 12;
    for (size_t i = 0; i < levels; ++i) {
        algo::QtyPrice bid, ask;
        bid.quantity = 100.0 * static_cast<double>(i + 1);
        // Prices step away from the spread: the fifth bid is 500 at 9.97, the fifth ask 1000 at
        // 10.06.
        bid.price = 10.01 - 0.01 * static_cast<double>(i);
        ask.quantity = 200.0 * static_cast<double>(i + 1);
        ask.price = 10.02 + 0.01 * static_cast<double>(i);
        q.bids.push_back(bid);
        q.asks.push_back(ask);
    }
    q.preClose = 9.9;
    q.preSettle = 9.95;
    q.settle = 10.1;
    return q;
}

::testing::AssertionResult sameBar(const algo::KBar& a, const algo::KBar& b) {
    const std::string left = a.writeToJsonString();
    const std::string right = b.writeToJsonString();
    if (left == right) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << left << "\n  vs " << right;
}

::testing::AssertionResult sameBars(const std::vector<algo::KBar>& a, const std::vector<algo::KBar>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " bars vs " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (auto same = sameBar(a[i], b[i]); !same) return same << " (bar " << i << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace store_test
