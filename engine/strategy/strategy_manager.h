#pragma once
// The strategy requests of one resource: the strategy keeper plus an event front on the
// session server's channel "et_strategy". Every subscribed request gets exactly one response,
// addressed to the requesting user (the request's header userId); a handler that throws is
// answered with the exception's code (13 for a payload it cannot read, 1 otherwise).
//
//   auto* manager = new algo::StrategyManager(resName);
//   manager->init();                                  // subscriptions + one container
//   manager->resetAccountStrategy("u1-CS");           // the account service's reset
//
// The handlers run one at a time on the channel's thread (the publisher's in single mode);
// resetAccountStrategy runs on the account service's thread. The keeper's lock guards the
// shared tables; the manager has none of its own. The keeper operations that strategies and
// the account service call are virtual so that a test's double can stand in.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/strategy/strategy_keeper.h"
#include "framework/base/rz_handle.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"
#include "protocol/backtest_result.h"

namespace algo {

class StrategyManager;

class StrategyManangerListener : public kiv::IEventListener {
  public:
    explicit StrategyManangerListener(StrategyManager* manager)
        : kiv::IEventListener("StrategyManangerListener", false), manager(manager) {}
    void onEvent(const kiv::EventPtr& event) override;
    IEventListener* getRealListener() override { return this; }

  private:
    StrategyManager* manager;
};

class StrategyManager : public StrategyKeeper, public kiv::ProcessEvent<StrategyManager> {
  public:
    static constexpr const char* kChannel = "et_strategy";

    explicit StrategyManager(const std::string& resName);
    ~StrategyManager() override;

    // Subscribes the requests and makes one container; false when that threw (logged).
    bool init();
    virtual void onEvent(const kiv::EventPtr& event);

    // 0 and the new id in info, or the first failing check's code.
    int32_t createStrategyInstanceByStrategyInfo(const std::string& userId, StrategyInfo& info,
                                                 const std::string& givenId);
    // The first half of that: the id (given, else a new one), template id, times and markets set
    // in info and the description checked as the strategy will check it. Nothing is kept.
    int32_t prepareStrategyInstance(StrategyInfo& info, const std::string& givenId);
    // The second half: builds, keeps and associates a prepared description.
    int32_t startPreparedInstance(const std::string& userId, StrategyInfo& info);
    // true when the account's strategies were removed (asked to terminate first); false for an
    // empty id or, in run mode 3, while one of them is still alive.
    virtual bool resetAccountStrategy(const std::string& accountId);

    // ---- handlers ----
    void processAnalyzerAddEvent(const kiv::EventPtr& event);
    void processAnalyzerAmendEvent(const kiv::EventPtr& event);
    void processAnalyzerDelEvent(const kiv::EventPtr& event);
    void processAnalyzerGetEvent(const kiv::EventPtr& event);
    void processStrategyTemplateAddEvent(const kiv::EventPtr& event);
    void processStrategyTemplateAmendEvent(const kiv::EventPtr& event);
    void processStrategyTemplateGetEvent(const kiv::EventPtr& event);
    void processStrategyGetEvent(const kiv::EventPtr& event);
    void processStrategyGetbyStrategyIdEvent(const kiv::EventPtr& event);
    void processStrategyInstanceCreateEvent(const kiv::EventPtr& event);
    void processStrategyDailySettlement(const kiv::EventPtr& event);
    // 675: a back-test result snapshot becomes an instance of the requester; always one 676.
    void processStrategyInstanceCreateFromBTEvent(const kiv::EventPtr& event);

  private:
    void respond(const kiv::EventPtr& request, int32_t code);
    template <typename Payload>
    void respond(const kiv::EventPtr& request, int32_t code, const Payload& payload);
    void publish(const kiv::EventPtr& event);
    void fillMarkets(StrategyInfo& info) const;
    int32_t checkStrategyInfo(const StrategyInfo& info) const;
    // `held`: the user's accounts, fetched once per import.
    int32_t checkImportRequester(const std::string& userId, const std::vector<Account>& held);
    int32_t rebuildImportedAccounts(const BackTestResultSnap& snap, const Account& selected, const std::string& userId,
                                    const std::vector<Account>& held);
    // 0, or the code of the account rebuild that failed (nothing sent then).
    int32_t publishImport(BackTestResultSnap& snap, const Account& selected, const std::string& userId,
                          const std::vector<Account>& held);

    kiv::RZ_AutoPtr<StrategyManangerListener> _listener;
};

}  // namespace algo
