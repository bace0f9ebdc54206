#pragma once
// Which notices a strategy believes. A notice tells the strategy what happened: its timer
// (EN_STRATEGY_TIMER), an order's update with any execution (EN_ORDER_UPDATE), quotes (EN_QUOTE,
// EN_QUOTE_EX), accounts (EN_ACCOUNT_UPDATE_ACCOUNT, EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC), trade
// accounts (EN_ACCOUNT_UPDATE_TRADEACCOUNT), overall positions (EN_POSITION_OVERALL_UPDATE_POSID,
// EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID) and market timing (EN_MARKET_DYNAMIC_INFO). It is
// the platform's word, so it is taken only in process or from a platform-service session
// (algo::isTrustedPublisher); from any other session, the owner's own included, it is dropped
// before any handler runs, counted, and logged once per session and event id.
//
//   if (!notices.admit(event, getStrategyId())) return;   // first thing of the event entry
//
// The session server's intake already drops these ids from users' sessions before they are
// published (protocol/event_senders.def); the filter is the line behind it, for any other way a
// session's event might reach a strategy.
//
// Requests and the runtime's in-events are not notices: they keep their own caller checks.
// EN_QUOTE_RSP is not one either: an answer made in process carries the asking session's client
// id.
//
// Cost: an event without client id (every event of a back-test) is taken after one test. The
// record of logged drops is one bit per session and notice, for at most kMaxLoggedSessions
// sessions; past them it starts afresh, so a flood of sessions cannot grow it.
// Threads: admit runs on the owning strategy's event thread only; getDropped may be read from
// any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "framework/event/event.h"

namespace algo {

class NoticeFilter {
  public:
    static constexpr size_t kMaxLoggedSessions = 1024;

    // Whether the id is one of the notices above.
    static bool isNotice(int32_t eventId);

    // true: the strategy takes the event. A dropped notice is counted and, the first time for
    // its session and id, logged on "logic" and "error" under the strategy id.
    bool admit(const kiv::EventPtr& event, const std::string& strategyId) {
        return !event->hasClientId() || admitFromSession(event, strategyId);
    }
    int64_t getDropped() const { return dropped.load(std::memory_order_relaxed); }

  private:
    bool admitFromSession(const kiv::EventPtr& event, const std::string& strategyId);
    // true the first time a session drops a notice of that index.
    bool firstDropOf(uint32_t clientId, int index);

    std::atomic<int64_t> dropped{0};
    std::unordered_map<uint32_t, uint32_t> loggedBySession;  // client id to a bit per notice index
};

}  // namespace algo
