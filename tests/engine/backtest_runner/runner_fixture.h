#pragma once
// A runner of the back-test tests: a sink that records what the runner pushes and sends, and
// a fresh back-test id per runner (the resource registry never forgets a name).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/backtest/bt_local_runner.h"
#include "engine/execution/execution_manager.h"
#include "protocol/event_ids.h"
#include "protocol/instruction.h"
#include "support/engine/engine_fixture.h"
#include "support/engine/idle_execution_manager.h"

namespace runner_test {

class RecordingSink : public algo::IRunnerEventSink {
  public:
    void pushEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        pushed.push_back(event);
        changed.notify_all();
    }
    // Each event as pushEvent takes it; the ids of every push kept as one batch.
    void pushEvents(const std::vector<kiv::EventPtr>& events) override {
        std::vector<int32_t> ids;
        for (const kiv::EventPtr& event : events) ids.push_back(event->getEName());
        {
            std::lock_guard<std::mutex> guard(lock);
            batches.push_back(ids);
        }
        for (const kiv::EventPtr& event : events) pushEvent(event);
    }
    int32_t sendEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(event);
        return 0;
    }
    std::vector<std::vector<int32_t>> pushedBatches() {
        std::lock_guard<std::mutex> guard(lock);
        return batches;
    }
    // The first pushed event of the id, waiting for it (false after 10 s).
    bool waitFor(int32_t id, kiv::EventPtr& out) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { out = find(id);
            return out.get() != nullptr;
        });
    }
    std::vector<int32_t> pushedIds() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int32_t> ids;
        for (const kiv::EventPtr& event : pushed) ids.push_back(event->getEName());
        return ids;
    }
    std::vector<kiv::EventPtr> sentEvents() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }

  private:
    kiv::EventPtr find(int32_t id) const {
        for (const kiv::EventPtr& event : pushed) {
            if (event->getEName() == id) return event;
        }
        return nullptr;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<kiv::EventPtr> pushed;
    std::vector<kiv::EventPtr> sent;
    std::vector<std::vector<int32_t>> batches;
};

inline void installIdleExecutionManager() { engine_fixture::installIdleExecutionManager(); }

inline std::string freshId(const std::string& stem) {
    static int next = 0;
    return stem + std::to_string(++next) + "BI";
}

inline algo::BarInterval oneMinute() {
    algo::BarInterval bar;
    bar.barType = 2;
    bar.interval = 1;
    return bar;
}

inline algo::BackTestParam param(const std::string& start, const std::string& end,
                                 std::map<std::string, double> cash = {{"CS", 1000000}}) {
    algo::BackTestParam made;
    made.backTestId = freshId("run");
    made.startDate = start;
    made.endDate = end;
    made.marketCash = std::move(cash);
    made.commission = 0.0003;
    made.gran = {oneMinute()};
    return made;
}

// An external strategy of user "u1" matching on 1-minute bars.
inline algo::StrategyInfo strategyInfo(const std::string& id) {
    algo::StrategyInfo info;
    info.staticConf.id = id;
    info.staticConf.name = "runner";
    info.staticConf.userId = "u1";
    info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
    info.staticConf.lang = 1;
    info.staticConf.remoteMode = true;
    info.staticConf.gran = {oneMinute()};
    return info;
}

inline kiv::EventPtr event(int32_t id) { return kiv::createEvent(id, "", ""); }

// The strategy's answer to the day's market dynamic: its focus symbols, then the batch's end.
inline void focusOn(algo::BTLocalRunner& runner, const std::vector<std::string>& symbols) {
    kiv::EventPtr focus = event(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL);
    algo::StrategyFocusInstruments instruments;
    instruments.symbols = symbols;
    focus->setObject(instruments);
    runner.sendRunnerEvent(focus);
    runner.sendRunnerEvent(event(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END));
}

inline algo::ExternalStrategyExit exitOf(const kiv::EventPtr& event) {
    return event->getObject<algo::ExternalStrategyExit>();
}

}  // namespace runner_test
