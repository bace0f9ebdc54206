#pragma once
// The seam between a strategy and the local back-test that replays its market inside the
// process. The strategy side sees only these interfaces; the runner, which lives in the engine,
// implements ILocalRunner and reaches the strategy through IRunnerEventSink.
//
//   algo::setLocalRunnerFactory([] { return std::make_shared<MyRunner>(); });   // at start-up
//   std::shared_ptr<algo::ILocalRunner> runner = algo::makeLocalRunner();       // null: none installed
//   runner->setProxy(sink);  runner->prepare(cash);   // the engine and the run's accounts
//   for (const algo::Account& account : runner->accountRecords()) ...   // before on_initialize
//   runner->start();  ...  runner->sendRunnerEvent(instruction);
//
// Threads: sendRunnerEvent queues to the runner's one worker and returns at once; the worker
// pushes the engine's events (quotes, order updates, accounts, positions, group ends, market
// dynamics, exit, result) into the sink from its own thread, those of one step together. stop runs once, whoever calls it.
// The factory may be set from any thread; the sink outlives the runner's worker (stop joins it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/event/event.h"
#include "framework/util/rz_wait_count.h"
#include "protocol/backtest_param.h"
#include "protocol/strategy_state.h"
#include "protocol/user.h"

namespace algo {

class IRunnerEventSink {
  public:
    virtual ~IRunnerEventSink() = default;
    virtual void pushEvent(const kiv::EventPtr& event) = 0;
    // What one step of the runner produced, in order: a sink that can queue them at once wakes
    // its reader once for them all.
    virtual void pushEvents(const std::vector<kiv::EventPtr>& events) {
        for (const kiv::EventPtr& event : events) pushEvent(event);
    }
    // The waits of the thread that reads the sink (none known: zero).
    virtual kiv::RZ_WaitCount::Figures readerWaitFigures() const { return {}; }
    // One-way to the strategy service (the run's daily records and result record); its code.
    virtual int32_t sendEvent(const kiv::EventPtr& event) = 0;
};

class ILocalRunner {
  public:
    virtual ~ILocalRunner() = default;
    // Keeps the sink the runner's events go to and loads what the replay needs.
    virtual void setProxy(IRunnerEventSink* sink) = 0;
    virtual void setBackTestParam(const BackTestParam& param) = 0;
    virtual void setStrategyInfo(const StrategyInfo& info) = 0;
    // Sets the run up without starting the worker: the engine, and the run's user with its
    // accounts at this cash per market (the cash the run's parameters will give them). Runs once;
    // 0 on success. A failure has gone to the sink as the run's end, and start only reports it.
    virtual int32_t prepare(const std::map<std::string, double>& marketCash) = 0;
    // The run's accounts as the engine holds them now; empty before prepare. Called before start,
    // on the thread that prepares: the strategy side takes them as it takes later account updates.
    virtual std::vector<Account> accountRecords() = 0;
    // Prepares the run when prepare did not, and starts the worker; 0 on success.
    virtual int32_t start() = 0;
    virtual void stop() = 0;
    // Queues an instruction or control event for the worker; returns at once.
    virtual void sendRunnerEvent(const kiv::EventPtr& event) = 0;
    // Sends the remaining daily records and the result record to the strategy service.
    virtual void persistDailyData() = 0;
};

using LocalRunnerFactory = std::function<std::shared_ptr<ILocalRunner>()>;

// An empty function removes the factory.
void setLocalRunnerFactory(LocalRunnerFactory factory);
// A seam for tests: a runner that stands in front of the one the factory made (one that records
// what the runner sends, say). It stays installed when the factory is replaced; an empty function
// removes it.
using LocalRunnerWrapper = std::function<std::shared_ptr<ILocalRunner>(std::shared_ptr<ILocalRunner>)>;
void setLocalRunnerWrapper(LocalRunnerWrapper wrapper);
// A new runner (the wrapper's, when one is installed), or null when no factory is installed.
std::shared_ptr<ILocalRunner> makeLocalRunner();

}  // namespace algo
