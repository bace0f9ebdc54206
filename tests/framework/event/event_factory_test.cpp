// The event factory: creation by id, the first registration winning, names of ids, key texts,
// and the error lines of unknown ids with their limit on repeats.

#include <gtest/gtest.h>

#include "framework/event/event_test_util.h"
#include "framework/event/repeated_line_limiter.h"

namespace {

using event_test::LogCapture;

// Installs name hooks for its lifetime; the id-to-name hook knows only 100. setNameConverters
// (the logging set-up's name for setNameHooks) takes them away again.
class NameHooks {
  public:
    // The factory is one shared instance, so hooks left behind would change the names seen by
    // later tests. Clearing them in the destructor also covers a test that leaves early on a
    // failed assertion.
    NameHooks() {
        kiv::EventFactory::getInstance()->setNameHooks(
            [](int id) { return id == 100 ? std::string("EN_ACCOUNT") : std::string(); },
            [](const std::string&, int&) { return -1; });
    }
    ~NameHooks() { kiv::EventFactory::getInstance()->setNameConverters(nullptr, nullptr); }
};

std::string nameOf(int32_t id) {
    return kiv::EventFactory::getInstance()->getName(id);
}

TEST(EventFactoryTest, NamesFrameworkIdsFromTheTableAndOthersByHookOrNumber) {
    // 16 and 50 lie between the start id 0 and the end id 99 but have no name of their own, so
    // they come out as numbers, just like 100 and -3.
    const std::pair<int32_t, const char*> withoutHook[] = {
        {0, "EN_BASE_EVENT_START"},
        {1, "EN_BASE"},
        {4, "EN_REQ"},
        {5, "EN_RSP"},
        {16, "16"},
        {37, "EN_EVENT_LOAD_RSP"},
        {50, "50"},
        {99, "EN_BASE_EVENT_END"},
        {100, "100"},
        {-3, "-3"},
    };
    for (const auto& [id, name] : withoutHook) EXPECT_EQ(nameOf(id), name) << id;

    // From here 100 has a name from the hook, while 4 keeps the one from the table. For 50 and 101
    // the hook has only an empty text, which ends in the number again.
    NameHooks hooks;
    EXPECT_EQ(nameOf(100), "EN_ACCOUNT");
    EXPECT_EQ(nameOf(4), "EN_REQ");
    EXPECT_EQ(nameOf(50), "50");
    EXPECT_EQ(nameOf(101), "101");
}

TEST(EventFactoryTest, SubscribeKeyTexts) {
    EXPECT_EQ(kiv::makeAnyTagClientKey(), "#0");
    // The client id is printed unsigned: the largest 32-bit value must not turn into -1.
    EXPECT_EQ(kiv::makeTagClientKey("abc", 4294967295u), "abc#4294967295");
    EXPECT_EQ(kiv::makeSubscribeKey(kiv::EN_REQ, "", 0), "EN_REQ@#0");
    EXPECT_EQ(kiv::makeSubscribeKey(kiv::EN_REQ, "abc", 7), "EN_REQ@abc#7");
    // An id without a name puts its number in front of the @.
    EXPECT_EQ(kiv::makeSubscribeKey(16, "abc", 7), "16@abc#7");
    EXPECT_EQ(kiv::makeSubscribeKey("EN_X", "t", 1), "EN_X@t#1");

    kiv::Event event("abc");
    event.setClientId(7);
    EXPECT_EQ(event.getTagClientKey(), "abc#7");
}

TEST(EventFactoryTest, CreatesFreshEventsOfTheRegisteredType) {
    // The casts give the braced list one element type; enum values and plain ints together would
    // not compile here.
    for (int32_t id : {int32_t{kiv::EN_REQ}, int32_t{kiv::EN_RSP}, int32_t{9101}, int32_t{9104}}) {
        SCOPED_TRACE(id);
        kiv::EventPtr event = kiv::EventFactory::getInstance()->createObject(id);
        ASSERT_TRUE(event);
        // A count of 1 means the returned handle is the sole owner: the factory keeps no reference
        // to what it creates.
        EXPECT_EQ(event->getRef(), 1);
        EXPECT_EQ(event->getEName(), id);
        EXPECT_EQ(event->getTag(), "");
        EXPECT_EQ(event->getClientId(), 0u);
        EXPECT_TRUE(event->contextEnabled());
    }
    EXPECT_NO_THROW(
        event_test::as<kiv::EVReq>(kiv::EventFactory::getInstance()->createObject(kiv::EN_REQ)));
    EXPECT_NO_THROW(
        event_test::as<kiv::EVRsp>(kiv::EventFactory::getInstance()->createObject(kiv::EN_RSP)));
}

TEST(EventFactoryTest, FirstRegistrationOfAnIdWins) {
    using First = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::Event, 9201>;
    using Second = kiv::EventInheritImp<kiv::EVEmpty, kiv::Event, 9201>;
    kiv::EventFactory* factory = kiv::EventFactory::getInstance();
    // All three calls answer false, the first one included, so the result does not tell which type
    // won. The objects created below do.
    EXPECT_FALSE(factory->registerObject(9201, &First::create));
    EXPECT_FALSE(factory->registerObject(9201, &Second::create));
    EXPECT_FALSE(factory->registerObject(kiv::EN_REQ, &Second::create));

    // The handle is a temporary that lives until the end of the statement, so the cast pointer may
    // be compared here but not kept.
    EXPECT_NE(dynamic_cast<First*>(factory->createObject(9201).get()), nullptr);
    EXPECT_NE(dynamic_cast<kiv::EventReqBase*>(factory->createObject(kiv::EN_REQ).get()), nullptr);
}

TEST(EventFactoryTest, UnknownIdGivesNullAndTwoErrorLinesOncePerId) {
    LogCapture log;
    kiv::EventFactory* factory = kiv::EventFactory::getInstance();
    EXPECT_FALSE(factory->createObject(77001));
    log.expectOneError("kiv::EventFactory::createObject",
                       "EventFactory::createObject:77001, Event Value:77001");

    EXPECT_FALSE(factory->createObject(77001));  // within the minute: counted, not written
    EXPECT_TRUE(log.taken().empty());

    // Another id is counted on its own, so its line is written at once although 77001 is still
    // held back.
    EXPECT_FALSE(factory->createObject(-77002));
    log.expectOneError("kiv::EventFactory::createObject",
                       "EventFactory::createObject:-77002, Event Value:-77002");

    NameHooks hooks;
    // The hook gives 100 a name but no type is registered for it, so creation still fails; the
    // line then shows both name and number.
    EXPECT_FALSE(factory->createObject(100));
    log.expectOneError("kiv::EventFactory::createObject",
                       "EventFactory::createObject:EN_ACCOUNT, Event Value:100");
}

TEST(RepeatedLineLimiterTest, WritesFirstThenAtMostOncePerIntervalWithTheCount) {
    // An expected 0 means no line. Any other value is the number of occurrences since the last
    // line, this one included: key 1 at 10, 59999 and 60000 gives 3.
    struct Step {
        int64_t key;
        int64_t nowMs;
        uint64_t expected;
    };
    const Step steps[] = {
        {1, 0, 1},     {1, 10, 0},    {1, 59999, 0}, {1, 60000, 3},  // three since the line
        {1, 60001, 0}, {2, 5, 1},                                    // another key: its own
        {3, 6, 1},     {4, 7, 0},     {3, 60006, 2},                 // past two keys: shared
        {1, 100, 0},   {1, 60099, 0}, {1, 60100, 4},                 // clock back: anew
    };
    // Interval of 60000 ms, two keys tracked by themselves. Keys 3 and 4 share one count, so 4 is
    // silent at 7 and 3 reports 2 at 60006. When the clock falls back to 100, the interval
    // restarts there but the count is kept: 60001, 100, 60099 and 60100 make 4.
    kiv::RepeatedLineLimiter limiter(60000, 2);
    for (const Step& step : steps) {
        EXPECT_EQ(limiter.admit(step.key, step.nowMs), step.expected)
            << "key " << step.key << " at " << step.nowMs;
    }
}

}  // namespace
