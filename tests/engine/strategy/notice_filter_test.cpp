// The notice filter on events as a session server stamps them: which publishers a strategy
// believes for every notice, that requests and quote answers pass, and the bounded record of
// logged drops.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "books_test_util.h"
#include "engine/strategy/notice_filter.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "protocol/event_ids.h"

namespace {

enum class From { inProcess, platform, otherUser, owner };

const char* fromName(From from) {
    switch (from) {
        case From::inProcess: return "in process";
        case From::platform: return "platform session";
        case From::otherUser: return "other user's session";
        case From::owner: return "owner's session";
    }
    return "";
}

// An event as the session server hands it on: the session's uid, user and platform mark.
kiv::EventPtr eventFrom(int32_t id, From from, uint32_t uid = 7) {
    kiv::EventPtr event = kiv::createEvent(id, "S1", "u1");
    if (from == From::inProcess) return event;
    event->setClientId(uid);
    event->setUserId(from == From::otherUser ? "u2" : from == From::owner ? "u1" : "svc");
    if (from == From::platform) event->getExtendParam()[kiv::kPlatformParam] = "1";
    return event;
}

const int32_t kNotices[] = {
    algo::EN_STRATEGY_TIMER,
    algo::EN_ORDER_UPDATE,
    algo::EN_QUOTE,
    algo::EN_QUOTE_EX,
    algo::EN_ACCOUNT_UPDATE_ACCOUNT,
    algo::EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC,
    algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT,
    algo::EN_POSITION_OVERALL_UPDATE_POSID,
    algo::EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID,
    algo::EN_MARKET_DYNAMIC_INFO,
};

class NoticeFilterTest : public ::testing::Test {
  protected:
    void SetUp() override { books_test::setUpLogging(); }
    algo::NoticeFilter filter;
};

TEST_F(NoticeFilterTest, ANoticeIsTakenOnlyInProcessOrFromAPlatformSession) {
    int64_t drops = 0;
    for (int32_t id : kNotices) {
        EXPECT_TRUE(algo::NoticeFilter::isNotice(id)) << id;
        for (From from : {From::inProcess, From::platform, From::otherUser, From::owner}) {
            const bool taken = from == From::inProcess || from == From::platform;
            EXPECT_EQ(filter.admit(eventFrom(id, from), "S1"), taken) << algo::eventIdName(id) << " " << fromName(from);
            drops += taken ? 0 : 1;
        }
    }
    EXPECT_EQ(filter.getDropped(), drops);
}

// Requests keep their own caller checks; a quote answer carries the asking session's client id.
TEST_F(NoticeFilterTest, RequestsAnswersAndInEventsPassFromAnySession) {
    for (int32_t id : {algo::EN_STRATEGY_TERMINATE_REQ, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, algo::EN_QUOTE_RSP,
                       algo::EN_SETTLE_MODULE_REQ, algo::EN_EXTERNAL_IN_READY,
                       algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, algo::EN_EXTERNAL_IN_FOCUS_SYMBOL}) {
        EXPECT_FALSE(algo::NoticeFilter::isNotice(id)) << id;
        EXPECT_TRUE(filter.admit(eventFrom(id, From::otherUser), "S1")) << algo::eventIdName(id);
    }
    EXPECT_EQ(filter.getDropped(), 0);
}

// A platform mark the peer wrote itself is replaced by the stamp; a value other than "1" is no mark.
TEST_F(NoticeFilterTest, OnlyThePlatformMarkOfOneCounts) {
    kiv::EventPtr event = eventFrom(algo::EN_QUOTE, From::otherUser);
    event->getExtendParam()[kiv::kPlatformParam] = "true";
    EXPECT_FALSE(filter.admit(event, "S1"));
}

TEST_F(NoticeFilterTest, TheFirstDropOfEachSessionAndNoticeIsLogged) {
    const std::string text = "S1|notice EN_QUOTE from client 7 user u2 dropped: only in process or a "
                             "platform-service session may send it";
    books_test::LogWatch logic("logic", text), error("error", text);
    books_test::LogWatch anyDrop("error", "dropped: only in process or a platform-service session may send it");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser), "S1"));
    EXPECT_FALSE(filter.admit(eventFrom(algo::EN_ORDER_UPDATE, From::otherUser), "S1"));       // another notice
    EXPECT_FALSE(filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser, 8), "S1"));           // another session
    EXPECT_FALSE(filter.admit(eventFrom(algo::EN_ORDER_UPDATE, From::otherUser, 8), "S1"));
    EXPECT_FALSE(filter.admit(eventFrom(algo::EN_QUOTE, From::owner, 8), "S1"));               // logged for 8 already
    EXPECT_EQ(logic.seen(), 1);
    EXPECT_EQ(error.seen(), 1);
    EXPECT_EQ(anyDrop.seen(), 4);
    EXPECT_EQ(filter.getDropped(), 7);
}

// A flood of sessions does not grow the record: past the bound it starts afresh, so the first
// session's drop is logged once more.
TEST_F(NoticeFilterTest, TheRecordOfLoggedDropsIsBoundedBySessions) {
    const std::string first = "S1|notice EN_QUOTE from client 1 user u2 dropped";
    books_test::LogWatch firstSession("error", first);
    for (uint32_t uid = 1; uid <= algo::NoticeFilter::kMaxLoggedSessions; ++uid) {
        filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser, uid), "S1");
    }
    filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser, 1), "S1");  // still recorded
    EXPECT_EQ(firstSession.seen(), 1);
    filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser, 5000), "S1");  // one too many: afresh
    filter.admit(eventFrom(algo::EN_QUOTE, From::otherUser, 1), "S1");
    EXPECT_EQ(firstSession.seen(), 2);
}

}  // namespace
