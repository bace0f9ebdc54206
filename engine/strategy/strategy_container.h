#pragma once
// Strategy containers: a group of strategies and their only road to the session server and the
// clock of their resource. Every subscription made through a container is delivered on the
// session server's channel named after the container id, so the strategies of one container run
// on one thread, one event at a time, and containers run in parallel (in single mode every
// publish is delivered on the publishing thread).
//
//   algo::StrategyContainer container("et_container_0", resName);
//   container.init();
//   if (int32_t code = container.addStrategy(strategy)) ...   // not listed, still the caller's
//   ...                                                          // listed: the container owns it
//   container.removeStrategy(id);   // uninit + EN_STRATEGY_TERMINATE (611) on the channel
//
// Removal takes two steps: removeStrategy uninitialises the strategy and publishes
// EN_STRATEGY_TERMINATE with its id; that event's handler (terminateStrategy, on the container's
// channel, after the events already queued there) unlists the strategy and destroys it, deferred
// until its outermost event entry has returned when one of its handlers is on the stack (in single
// mode EN_STRATEGY_TERMINATE arrives inside the strategy's own event). It is an in-process step:
// one from a remote session (a client id, and no platform-service stamp, algo::isTrustedCaller) is
// refused with a line and changes nothing; a session asks with EN_STRATEGY_TERMINATE_REQ (609),
// which the strategy's own checks answer. StrategySynContainer, the local back-test's container,
// adds timers driven by its resource clock, so strategy timers follow simulated time.
//
// Locking: the strategy list and the timers sit under the container's mutex, which is never
// held while strategy code runs or an event is published. The session server and the clock are
// looked up by resource name on each use; an unknown resource raises the registry's exception.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/res_interface.h"
#include "engine/res/clock.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_subscription.h"
#include "framework/event/process_event.h"

namespace algo {

class Strategy;
class IStrategyContainer;

// The container's own listener; subscribed to EN_STRATEGY_TERMINATE once per strategy.
class StrategyContainerListener : public kiv::IEventListener {
  public:
    explicit StrategyContainerListener(IStrategyContainer* container)
        : kiv::IEventListener("StrategyContainerListener", false), container(container) {}
    void onEvent(const kiv::EventPtr& event) override;
    // The container is going: later deliveries do nothing.
    void detach();

  private:
    IStrategyContainer* container;  // getLock()
};

class IStrategyContainer : public ResInterface, public kiv::ProcessEvent<IStrategyContainer> {
  public:
    IStrategyContainer(const std::string& containerId, const std::string& resName);
    ~IStrategyContainer() override;

    // ---- lifecycle ----
    virtual void init();
    // Uninitialises every listed strategy in id order and unlists it; the strategies stay alive
    // (destroyed with the container).
    virtual void uninit();

    // ---- road to the session server ----
    virtual void postEvent(const kiv::EventPtr& event);
    virtual void sendRemoteEvent(const kiv::EventPtr& event);
    virtual void sendEvent(const kiv::EventPtr& event);
    // Whether sendEvent of an event of the id with this tag and no client id may reach a local or
    // remote listener; false means it reaches nobody, and a publisher need not build it.
    virtual bool mayReach(int32_t eventId, const std::string& tag);
    virtual void subscribe(const kiv::IEventListenerPtr& subscriber, int32_t eventId, const std::string& tag);
    virtual void unsubscribe(const kiv::IEventListenerPtr& subscriber, int32_t eventId, const std::string& tag);
    virtual void addTimer(const kiv::EventPtr& event, int64_t intervalMs) = 0;
    virtual void removeTimer(const kiv::EventPtr& event) = 0;

    // ---- strategies ----
    // 0 and listed; ENO_STRATEGY_CREATE_FAIL (311, "duplicate strategy id") for an id already
    // listed, before init; the code of a failed init after the strategy's uninit. An exception of
    // init goes back to the caller after uninit. A failed strategy stays the caller's.
    int32_t addStrategy(Strategy* strategy);
    void removeStrategy(const std::string& strategyId);
    void terminateStrategy(const std::string& strategyId);
    void onEvent(const kiv::EventPtr& event);
    int32_t getStrategyCount() const;
    std::map<std::string, Strategy*> getStrategyIds() const;

    const std::string& getContainerId() const { return _containerId; }

  protected:
    // Detaches the container's listener (waiting for a 611 its channel is handling), then
    // uninitialises and destroys what is still listed or retired; each concrete container calls
    // it first in its destructor, while the object and its timer table are still whole.
    void releaseStrategies();
    kiv::EventSubscription* server() const;
    mutable std::mutex mutex;  // guards strategies, retired and the derived timer table

  private:
    void onTerminate(const kiv::EventPtr& event);
    bool unlist(const std::string& strategyId, Strategy* expected);

    const std::string _containerId;
    std::map<std::string, Strategy*> _strategies;  // mutex; owned
    std::vector<Strategy*> retired;               // mutex; owned, uninitialised by uninit
    kiv::RZ_AutoPtr<StrategyContainerListener> _listener;
    bool released = false;
};

// The plain container of a running engine; it has no timers.
class StrategyContainer : public IStrategyContainer {
  public:
    using IStrategyContainer::IStrategyContainer;
    ~StrategyContainer() override;
    void addTimer(const kiv::EventPtr& event, int64_t intervalMs) override;
    void removeTimer(const kiv::EventPtr& event) override;
};

// The local back-test's container: timers driven by the resource clock, which it listens to
// from init to uninit.
class StrategySynContainer : public IStrategyContainer, public IClockListener {
  public:
    using IStrategyContainer::IStrategyContainer;
    ~StrategySynContainer() override;

    void init() override;
    void uninit() override;
    // Adding an event already there keeps one entry and restarts its period. A negative interval
    // counts as 0.
    void addTimer(const kiv::EventPtr& event, int64_t intervalMs) override;
    void removeTimer(const kiv::EventPtr& event) override;
    // Publishes each timer whose period has passed, at most once per call; an entry removed
    // during the pass is skipped, one added waits for the next pass.
    void onClock(int64_t timeMs) override;

    struct TimerRecord {
        kiv::EventPtr event;
        int64_t intervalMs = 0;
        int64_t lastMs = 0;
    };
    // A copy of the timer of the event, for inspection; false when there is none.
    bool getTimer(const kiv::EventPtr& event, TimerRecord& out) const;
    size_t getTimerCount() const;

  private:
    Clock* clock() const;
    void leaveClock();

    std::map<const kiv::Event*, TimerRecord> _timers;  // mutex
    bool listening = false;                           // mutex
};

}  // namespace algo
