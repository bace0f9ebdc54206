#pragma once
// The seam between a strategy and the local back-test that replays its market inside the
// process. The strategy side sees only these interfaces; the runner, which lives in the engine,
// implements ILocalRunner and reaches the strategy through IRunnerEventSink.
//
//   algo::setLocalRunnerFactory([] { return std::make_shared<MyRunner>(); });   // at start-up
//   std::shared_ptr<algo::ILocalRunner> runner = algo::makeLocalRunner();       // null: none installed
//   runner->setProxy(sink);  runner->start();  ...  runner->sendRunnerEvent(instruction);
//
// Threads: sendRunnerEvent queues to the runner's one worker and returns at once; the worker
// pushes the engine's events (quotes, order updates, accounts, positions, group ends, market
// dynamics, exit, result) into the sink from its own thread. stop runs once, whoever calls it.
// The factory may be set from any thread; the sink outlives the runner's worker (stop joins it).

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/event/event.h"
#include "protocol/backtest_param.h"
#include "protocol/strategy_state.h"

namespace algo {

class IRunnerEventSink {
  public:
    virtual ~IRunnerEventSink() = default;
    virtual void pushEvent(const kiv::EventPtr& event) = 0;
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
    // Prepares the run and starts the worker; 0 on success.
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
