#pragma once
// The store tests' pieces: a temporary database, the log lines a test wrote, and a small
// deterministic market on the engine fixture's calendars:
//   600000.CS  three trade days of 1-minute bars around the New Year holiday (20201231,
//              20210104, 20210105), 240 bars a day
//   RB2103.CF  night bars from 21:00 of the previous trading day, day bars to 15:00
//   ticks      with no levels and with five bid and five ask levels
// The test program registers the environment (catalogue, pinned market zone, logging) once.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store/kbar_rocks_proxy.h"
#include "framework/log/log_test_util.h"
#include "protocol/bar.h"
#include "protocol/quote.h"
#include "store/rocks_wrapper.h"

namespace store_test {

inline const std::string kStock = "600000.CS";
inline const std::string kFuture = "RB2103.CF";
inline constexpr int32_t kBeforeHoliday = 20201231;
inline constexpr int32_t kAfterHoliday = 20210104;
inline constexpr int32_t kThirdDay = 20210105;

// Logging under a temporary root; the fixture loaded into the engine's reference data and
// calendar.
::testing::Environment* registerEnvironment();

// A fresh database in a directory of its own, removed with it.
class TempStore {
  public:
    explicit TempStore(const tsb::RocksConfig& config = tsb::RocksConfig());
    ~TempStore();
    const tsb::RocksWrapperPtr& handle() const { return handle_; }
    const std::string& path() const { return path_; }

  private:
    kiv_test::TempDir dir_;
    std::string path_;
    tsb::RocksWrapperPtr handle_;
};

// What a category log ("logic" or "error") received since the watch was made.
class LogWatch {
  public:
    LogWatch();
    std::string logic() const;
    std::string error() const;
    // Lines of the "logic" log holding the piece.
    int logicCount(const std::string& piece) const { return kiv_test::countOf(logic(), piece); }

  private:
    std::string since(const std::string& category, size_t offset) const;
    size_t logicAt_;
    size_t errorAt_;
};

// Market time of day on a date, as epoch ms.
int64_t at(int32_t date, int32_t hour, int32_t minute = 0, int32_t second = 0, int32_t millis = 0);
// One bar from a formula: the same arguments give the same bar.
algo::KBar bar(const std::string& symbol, int32_t tradeDate, int64_t timeStop);
// The stock's 240 bars of a trade day (09:31-11:30, 13:01-15:00) as one 60-second group.
algo::KBarGroup stockDay(int32_t tradeDate);
// The future's bars of a trade day: night 21:01-23:00 of the previous trading day, then 09:01
// to 10:00, as one group.
algo::KBarGroup futureDay(int32_t tradeDate, int32_t previousTradeDate);
// A tick at a moment with `levels` bid and ask levels.
algo::Quote tick(const std::string& symbol, int32_t tradeDate, int64_t timeExch, size_t levels);

// Field-by-field equality with a message naming the first difference.
::testing::AssertionResult sameBar(const algo::KBar& a, const algo::KBar& b);
::testing::AssertionResult sameBars(const std::vector<algo::KBar>& a, const std::vector<algo::KBar>& b);

}  // namespace store_test
