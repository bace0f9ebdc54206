// The lock step of a run: per day 1509, the focus symbols, then one 1514 per quote group and the
// next group only after 2055; the day ends, the final result and the exit; the daily records.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"
#include "protocol/backtest_result.h"
#include "protocol/quote.h"
#include "runner_fixture.h"

namespace {

using engine_fixture::at;
using runner_test::event;

// One symbol's quotes of a day, as the replay's packed records.
class QuoteSource : public algo::FileInterface {
  public:
    QuoteSource(const std::string& name, const std::vector<int64_t>& times) : times(times) { symbol = name; }
    bool hasMore() override { return next < times.size(); }
    bool getLine(std::string& line, int64_t& timeMs) override {
        if (next >= times.size()) return false;
        algo::Quote quote;
        quote.symbol = symbol;
        quote.timeExch = quote.timeStamp = times[next];
        quote.close = 10;
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        quote.writeTo(os);
        line = os.takeBuffer();
        timeMs = times[next++];
        return true;
    }
    bool peekTime(int64_t& timeMs) override {
        if (next >= times.size()) return false;
        timeMs = times[next];
        return true;
    }

  private:
    std::vector<int64_t> times;
    size_t next = 0;
};

// The strategy's side of the lock step, answered at once from the worker: focus on the symbol
// after 1509, 2055 after 1514 (unless held).
class LockStepSink : public runner_test::RecordingSink {
  public:
    void pushEvent(const kiv::EventPtr& pushed) override {
        RecordingSink::pushEvent(pushed);
        if (runner == nullptr) return;
        if (pushed->getEName() == algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC) {
            runner_test::focusOn(*runner, focusing ? std::vector<std::string>{"600000.CS"} : std::vector<std::string>{});
        } else if (pushed->getEName() == algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END) {
            const size_t number = countGroupEnd();
            if (!hold && number != leftToTest) runner->sendRunnerEvent(event(algo::EN_BACKTEST_FINISH_QUOTE_GROUP));
        }
    }
    // Waits until `n` group ends were pushed (false after 10 s).
    bool waitGroupEnds(size_t n) {
        std::unique_lock<std::mutex> guard(countLock);
        return counted.wait_for(guard, std::chrono::seconds(10), [&] { return groupEnds >= n; });
    }
    algo::BTLocalRunner* runner = nullptr;
    std::atomic<bool> hold{false};
    std::atomic<bool> focusing{true};
    // The number of the one group end the test answers itself (0: none).
    std::atomic<size_t> leftToTest{0};

  private:
    size_t countGroupEnd() {
        size_t number = 0;
        {
            std::lock_guard<std::mutex> guard(countLock);
            number = ++groupEnds;
        }
        counted.notify_all();
        return number;
    }
    std::mutex countLock;
    std::condition_variable counted;
    size_t groupEnds = 0;  // under countLock
};

class RunnerLockStepTest : public engine_fixture::LoadedCalendar {
  protected:
    void SetUp() override {
        LoadedCalendar::SetUp();
        runner_test::installIdleExecutionManager();
        p = runner_test::param("20210104", "20210105");
        runner = std::make_shared<algo::BTLocalRunner>();
        runner->setReplaySources([](const std::vector<std::string>& symbols, const std::vector<algo::BarInterval>&,
                                    const std::string& date) {
            const int32_t day = std::stoi(date);
            algo::FileInterfaceList sources;
            for (const std::string& symbol : symbols)
                sources.push_back(std::make_shared<QuoteSource>(symbol, std::vector<int64_t>{at(day, 9, 31), at(day, 9, 32)}));
            return sources;
        });
        runner->setProxy(&sink);
        runner->setStrategyInfo(runner_test::strategyInfo("S" + p.backTestId));
        runner->setBackTestParam(p);
        sink.runner = runner.get();
    }
    void TearDown() override {
        runner->stop();
        algo::setExecutionManagerMaker(nullptr);
    }
    void begin() {
        kiv::EventPtr modify = event(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
        modify->setObject(p);
        runner->sendRunnerEvent(modify);
        runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
        const algo::EnoStatus status = runner->startRun();
        ASSERT_EQ(status.code, 0) << status.message;
    }

    LockStepSink sink;
    algo::BackTestParam p;
    std::shared_ptr<algo::BTLocalRunner> runner;
};

TEST_F(RunnerLockStepTest, TwoDaysOfTwoGroupsEndWithTheResultAndExitZero) {
    begin();
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(runner_test::exitOf(exit).code, 0);
    const std::vector<int32_t> day = {algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, algo::EN_QUOTE,
                                      algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, algo::EN_QUOTE,
                                      algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END};
    std::vector<int32_t> want = day;
    want.insert(want.end(), day.begin(), day.end());
    want.push_back(algo::EN_BACKTEST_RESULT_UPDATE);
    want.push_back(algo::EN_EXTERNAL_OUT_EXIT);
    std::vector<int32_t> got = sink.pushedIds();
    // Account and position updates the engine publishes are forwarded as well; the lock step's
    // own events keep their order.
    got.erase(std::remove_if(got.begin(), got.end(),
                             [&](int32_t id) { return std::find(want.begin(), want.end(), id) == want.end(); }),
              got.end());
    EXPECT_EQ(got, want);

    std::vector<int32_t> progress;
    for (const kiv::EventPtr& sent : sink.sentEvents()) {
        if (sent->getEName() == algo::EN_BACKTEST_DYNAMIC_UPDATE) progress.push_back(0);
    }
    EXPECT_EQ(progress.size(), 2u);  // one daily update per day
    const auto& total = [&] {
        kiv::EventPtr result;
        EXPECT_TRUE(sink.waitFor(algo::EN_BACKTEST_RESULT_UPDATE, result));
        return result->getObject<algo::BTResultTotal>();
    }();
    EXPECT_EQ(total.backTestId, p.backTestId);
    EXPECT_EQ(total.quoteCount, 4);
    EXPECT_EQ(total.dayCount, 2);
    EXPECT_EQ(total.alpha, 0);
    EXPECT_EQ(total.belta, 0);
    EXPECT_EQ(total.standardAnnualizedReturn, 0);
}

// A quote group reaches the strategy in one push that ends with its group end, and no push
// holds more than one group: one wake-up of the strategy's thread per group.
TEST_F(RunnerLockStepTest, EachQuoteGroupIsOnePushEndingWithItsGroupEnd) {
    begin();
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    size_t groups = 0;
    for (const std::vector<int32_t>& batch : sink.pushedBatches()) {
        const auto end = std::find(batch.begin(), batch.end(), algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END);
        if (end == batch.end()) {
            EXPECT_EQ(std::count(batch.begin(), batch.end(), algo::EN_QUOTE), 0);  // no quote without its group end
            continue;
        }
        ++groups;
        EXPECT_EQ(end + 1, batch.end()) << "the group end is the push's last event";
        EXPECT_EQ(std::count(batch.begin(), batch.end(), algo::EN_QUOTE), 1);  // the group's one quote
    }
    EXPECT_EQ(groups, 4u);
}

// The strategy's thread acknowledges a group while the worker is idle, and the sink answers the
// next group from within the push: the run goes on to its end (the answer is posted, never run
// under the step that pushes).
TEST_F(RunnerLockStepTest, ASinkThatAnswersFromWithinAPushOfTheStrategysThreadEndsTheRun) {
    sink.leftToTest = 1;
    begin();
    ASSERT_TRUE(sink.waitGroupEnds(1));
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_FINISH_QUOTE_GROUP));
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(runner_test::exitOf(exit).code, 0);
    const std::vector<int32_t> ids = sink.pushedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END), 4);
}

TEST_F(RunnerLockStepTest, DaysWithoutFocusSymbolsReportAResultAndReplayNothing) {
    sink.focusing = false;
    begin();
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(runner_test::exitOf(exit).code, 0);
    size_t daily = 0;
    for (const kiv::EventPtr& sent : sink.sentEvents()) daily += sent->getEName() == algo::EN_BACKTEST_DYNAMIC_UPDATE;
    EXPECT_EQ(daily, 2u);
    const std::vector<int32_t> ids = sink.pushedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), algo::EN_QUOTE), 0);
    EXPECT_EQ(runner->getUtils().getDayCount(), 2);
}

TEST_F(RunnerLockStepTest, DailyRecordsGoToTheServiceGzippedAndJoined) {
    begin();
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    std::string plain;
    for (const auto& daily : runner->getResult()->getPositionDailyRsp().data) {
        if (!plain.empty()) plain += "|";
        plain += daily.writeToJsonString();
    }
    runner->persistDailyData();
    std::vector<int32_t> ids;
    kiv::EventPtr positions;
    for (const kiv::EventPtr& sent : sink.sentEvents()) {
        if (sent->getEName() == algo::EN_BACKTEST_DYNAMIC_UPDATE) continue;
        ids.push_back(sent->getEName());
        if (sent->getEName() == algo::EN_BACKTEST_POSITION_DAILY_UPDATE) positions = sent;
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{algo::EN_BACKTEST_POSITION_DAILY_UPDATE,
                                         algo::EN_BACKTEST_CLOSED_POSITION_DAILY_UPDATE,
                                         algo::EN_BACKTEST_ORDER_DAILY_UPDATE, algo::EN_BACKTEST_SAVE_RECORD}));
    ASSERT_NE(positions.get(), nullptr);
    const auto& record = positions->getObject<algo::BackTestPositionDailyRsp>();
    EXPECT_TRUE(record.data.empty());
    std::string unpacked;
    ASSERT_TRUE(kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, record.binData.data(), record.binData.size(),
                                              unpacked));
    EXPECT_EQ(unpacked, plain);
    EXPECT_EQ(record.binData.empty(), plain.empty());
}

// Run under ThreadSanitizer with the other ...Concurrency suites.
class RunnerLockStepConcurrency : public RunnerLockStepTest {};

TEST_F(RunnerLockStepConcurrency, StopFromAnotherThreadInTheMiddleOfADay) {
    sink.hold = true;  // the strategy never answers the first group end
    begin();
    kiv::EventPtr groupEnd;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, groupEnd));
    std::thread stopper([&] { runner->stop(); });
    stopper.join();
    const size_t seen = sink.pushedIds().size();
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_FINISH_QUOTE_GROUP));  // dropped
    runner->stop();
    EXPECT_EQ(sink.pushedIds().size(), seen);
}

// The worker busy with a long day (the strategy answers every group at once) when another
// thread stops the run: stop returns with the worker joined, and nothing is pushed after it.
TEST_F(RunnerLockStepConcurrency, StopFromAnotherThreadWhileTheGroupsFlow) {
    constexpr int kQuotesPerDay = 100000;
    runner->setReplaySources([](const std::vector<std::string>& symbols, const std::vector<algo::BarInterval>&,
                                const std::string& date) {
        std::vector<int64_t> times;
        for (int i = 0; i < kQuotesPerDay; ++i) times.push_back(at(std::stoi(date), 9, 31) + i);
        algo::FileInterfaceList sources;
        for (const std::string& symbol : symbols) sources.push_back(std::make_shared<QuoteSource>(symbol, times));
        return sources;
    });
    begin();
    std::thread stopper([&] {
        ASSERT_TRUE(sink.waitGroupEnds(50));
        runner->stop();
    });
    stopper.join();
    const std::vector<int32_t> seen = sink.pushedIds();
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_FINISH_QUOTE_GROUP));  // dropped
    runner->stop();
    EXPECT_EQ(sink.pushedIds(), seen);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), algo::EN_EXTERNAL_OUT_EXIT), 0);  // stopped mid-day, not ended
}

}  // namespace
