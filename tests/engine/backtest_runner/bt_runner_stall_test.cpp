// A replay that stops delivering ends the run: with a short wait for the next group, a source
// that never answers gives 1502 with code 500 instead of a strategy waiting for ever.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "protocol/instruction.h"
#include "runner_fixture.h"

namespace {

using runner_test::event;

// Closed until opened; every wait on it returns once open.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

// A source whose reader blocks on the gate, then has nothing.
class StalledSource : public algo::FileInterface {
  public:
    StalledSource(const std::string& name, std::shared_ptr<Gate> gate) : gate(std::move(gate)) { symbol = name; }
    bool hasMore() override {
        gate->wait();
        return false;
    }
    bool getLine(std::string&, int64_t&) override {
        gate->wait();
        return false;
    }
    bool peekTime(int64_t&) override {
        gate->wait();
        return false;
    }

  private:
    std::shared_ptr<Gate> gate;
};

class RunnerStallTest : public engine_fixture::LoadedCalendar {
  protected:
    void SetUp() override {
        LoadedCalendar::SetUp();
        runner_test::installIdleExecutionManager();
        p = runner_test::param("20210104", "20210105");
        runner = std::make_shared<algo::BTLocalRunner>();
        runner->setReplaySources([this](const std::vector<std::string>& symbols,
                                        const std::vector<algo::BarInterval>&, const std::string&) {
            algo::FileInterfaceList sources;
            for (const std::string& symbol : symbols) sources.push_back(std::make_shared<StalledSource>(symbol, gate));
            return sources;
        });
        runner->setReplayTimeoutMs(200);
        runner->setProxy(&sink);
        runner->setStrategyInfo(runner_test::strategyInfo("S" + p.backTestId));
        runner->setBackTestParam(p);
    }
    void TearDown() override {
        gate->release();  // the reader leaves its source, so the stop can join it
        runner->stop();
        algo::setExecutionManagerMaker(nullptr);
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    runner_test::RecordingSink sink;
    algo::BackTestParam p;
    std::shared_ptr<algo::BTLocalRunner> runner;
};

TEST_F(RunnerStallTest, AStalledReplayEndsTheRunWith500) {
    kiv::EventPtr modify = event(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
    modify->setObject(p);
    runner->sendRunnerEvent(modify);
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    ASSERT_EQ(runner->startRun().code, 0);
    kiv::EventPtr dynamic;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, dynamic));
    runner_test::focusOn(*runner, {"600000.CS"});
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(runner_test::exitOf(exit).code, 500);
    EXPECT_TRUE(runner->hasEnded());
    const std::vector<int32_t> ids = sink.pushedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END), 0);
    EXPECT_EQ(ids.back(), algo::EN_EXTERNAL_OUT_EXIT);
}

}  // namespace
