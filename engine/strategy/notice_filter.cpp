/*
 * Decides whether an event that carries a client id may reach a strategy's handlers. An id outside
 * the notice table passes, as does a notice whose publisher isTrustedPublisher accepts; the rest
 * are counted and refused. The log line is written when firstDropOf finds the client's bit for
 * that notice still unset, so repeats are counted but not logged.
 */
#include "engine/strategy/notice_filter.h"

#include <iterator>

#include "engine/base/engine_env.h"
#include "engine/res/caller_identity.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"

namespace algo {

namespace {

// Each notice's bit in a session's record is its index here.
constexpr int32_t kNotices[] = {
    EN_STRATEGY_TIMER,
    EN_ORDER_UPDATE,
    EN_QUOTE,
    EN_QUOTE_EX,
    EN_ACCOUNT_UPDATE_ACCOUNT,
    EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC,
    EN_ACCOUNT_UPDATE_TRADEACCOUNT,
    EN_POSITION_OVERALL_UPDATE_POSID,
    EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID,
    EN_MARKET_DYNAMIC_INFO,
};
static_assert(std::size(kNotices) <= 32, "a session's record holds a bit per notice");

int noticeIndex(int32_t eventId) {
    for (size_t i = 0; i < std::size(kNotices); ++i) {
        if (kNotices[i] == eventId) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

bool NoticeFilter::isNotice(int32_t eventId) { return noticeIndex(eventId) >= 0; }

bool NoticeFilter::admitFromSession(const kiv::EventPtr& event, const std::string& strategyId) {
    const int index = noticeIndex(event->getEName());
    if (index < 0 || isTrustedPublisher(event)) return true;
    dropped.fetch_add(1, std::memory_order_relaxed);
    if (firstDropOf(event->getClientId(), index)) {
        ALGO_LOG_FAILURE(strategyId << "|notice " << event->getName() << " from client " << event->getClientId()
                                    << " user " << event->getUserId()
                                    << " dropped: only in process or a platform-service session may send it");
    }
    return false;
}

bool NoticeFilter::firstDropOf(uint32_t clientId, int index) {
    // A client already recorded does not cause the reset, so at the limit its bits still hold.
    if (loggedBySession.size() >= kMaxLoggedSessions && loggedBySession.count(clientId) == 0) {
        loggedBySession.clear();
    }
    uint32_t& logged = loggedBySession[clientId];
    // EN_QUOTE has index 2, so its bit is 4; a record of 5 means timer and quote drops were
    // logged.
    const uint32_t bit = uint32_t{1} << index;
    if ((logged & bit) != 0) return false;
    logged |= bit;
    return true;
}

}  // namespace algo
