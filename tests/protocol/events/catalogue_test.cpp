// Every catalogued id, driven by the table itself: typed ids are created by id in this
// statically linked program, read their own id, hold their payload and base, and survive
// encode, create-by-id and decode byte for byte; name-only ids give an empty handle.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_factory.h"
#include "framework/event/event.h"
#include "framework/event/framework_events.h"
#include "framework/event/session_senders.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

// What only the row's own types can tell of an event; everything else is checked once, in
// checkRow, so that the table does not stamp out a copy of every check per event type.
struct TypeProbe {
    bool isType = false;
    bool hasPayload = false;
};

// The payload part is what kiv::getObject<Payload> reaches (event_access_test covers getObject).
template <typename Type, typename Payload>
TypeProbe probe(kiv::Event& event) {
    return {dynamic_cast<Type*>(&event) != nullptr, dynamic_cast<Payload*>(&event) != nullptr};
}

struct Row {
    int id;
    // Plain texts: a table of std::string members made the compiler spend long on its start-up.
    const char* name;                 // empty for the one unnamed type
    std::string_view base;            // event, request, response, or the type it stands on
    TypeProbe (*probe)(kiv::Event&);  // null for a name without a type
};

kiv::EventPtr create(int id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

void checkRow(const Row& row) {
    SCOPED_TRACE(row.id);
    kiv::EventPtr event = create(row.id);
    if (!row.probe) {
        EXPECT_FALSE(event);
        return;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getEName(), row.id);
    const TypeProbe found = row.probe(*event);
    EXPECT_TRUE(found.isType);
    EXPECT_TRUE(found.hasPayload);
    EXPECT_EQ(dynamic_cast<kiv::EVReq*>(event.get()) != nullptr, row.base == "request");
    EXPECT_EQ(dynamic_cast<kiv::EVRsp*>(event.get()) != nullptr, row.base == "response");

    event->setTag(std::string("tag-") + row.name);
    event->setSeqId("S_42");
    const std::vector<char> bytes = event->encode();
    kiv::EventPtr copy = create(row.id);
    ASSERT_TRUE(copy);
    copy->decode(bytes.data(), bytes.size());
    copy->enableContext();
    EXPECT_EQ(copy->encode(), bytes);
}

const auto& rows() {
    static const Row table[] = {
#define ALGO_EVENT(id, NAME, Payload, base) {id, #NAME, #base, &probe<algo::EventOf<id>, Payload>},
#define ALGO_EVENT_UNNAMED(id, Payload, base) {id, "", #base, &probe<algo::EventOf<id>, Payload>},
#define ALGO_EVENT_NAME_ONLY(id, NAME) {id, #NAME, "", nullptr},
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
#undef ALGO_EVENT_NAME_ONLY
    };
    return table;
}

TEST(EventCatalogueTest, EveryRowBehavesAsItsTableSays) {
    for (const Row& row : rows()) {
        checkRow(row);
        EXPECT_EQ(algo::eventIdName(row.id), row.name);
        if (*row.name == '\0') continue;
        int id = 0;
        EXPECT_EQ(algo::eventNameToId(row.name, id), 0);
        EXPECT_EQ(id, row.id);
        EXPECT_EQ(kiv::EventFactory::getInstance()->getName(row.id), row.name);
    }
}

TEST(EventCatalogueTest, IdsWithoutNameOrTypeAreRefused) {
    for (int id : {99, 421, 627, 10000, -1}) EXPECT_EQ(algo::eventIdName(id), "") << id;
    EXPECT_FALSE(create(12345));
    EXPECT_EQ(kiv::EventFactory::getInstance()->getName(421), "421");
    EXPECT_EQ(kiv::EventFactory::getInstance()->getName(2), "EN_SUBSCRIBE");
    EXPECT_EQ(kiv::EventFactory::getInstance()->getName(40), "40");

    for (const char* name : {"en_test_demo", "EN_SUBSCRIBE", "EN_TEST_DEMO ", ""}) {
        int id = 7;
        EXPECT_EQ(algo::parseEventName(name, id), -1) << name;
        EXPECT_EQ(algo::eventNameToId(name, id), -1) << name;
        EXPECT_EQ(id, 7) << name;
    }
    int id = 7;
    EXPECT_EQ(algo::parseEventName("EN_STRATRGY_DETAIL_DATA_REQ", id), 0);
    EXPECT_EQ(id, 693);
}

TEST(EventCatalogueTest, RegisteringAgainKeepsTheFirstType) {
    using Other = kiv::EventInheritImp<kiv::EVEmpty, kiv::Event, algo::EN_RUN_LOG_MSG>;
    kiv::EventFactory::getInstance()->registerObject(algo::EN_RUN_LOG_MSG, &Other::create);
    algo::registerCatalogueEvents();
    kiv::EventPtr event = create(algo::EN_RUN_LOG_MSG);
    EXPECT_NE(dynamic_cast<algo::EventOf<algo::EN_RUN_LOG_MSG>*>(event.get()), nullptr);
}

// The test type stands on the quote type: it reads its own id and answers as both parts,
// and its base part is the quote's whole layout under the outer id.
TEST(EventCatalogueTest, TestDemoIsAnAccountOverAQuote) {
    kiv::EventPtr event = create(algo::EN_TEST_DEMO);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getEName(), 9999);
    kiv::getObject<algo::Account>(*event).id = "acc";
    kiv::getObject<algo::Quote>(*event).symbol = "600000.SH";

    const std::vector<char> bytes = event->encode();
    kiv::EventPtr copy = create(algo::EN_TEST_DEMO);
    copy->decode(bytes.data(), bytes.size());
    EXPECT_EQ(kiv::getObject<algo::Account>(*copy).id, "acc");
    EXPECT_EQ(kiv::getObject<algo::Quote>(*copy).symbol, "600000.SH");
    EXPECT_EQ(copy->getEName(), 9999);

    kiv::ZelInputStream outer(bytes.data(), bytes.size());
    std::vector<char> base;
    outer.read(base, 2, true);
    kiv::ZelInputStream inner(base.data(), base.size());
    int32_t innerId = 0;
    inner.read(innerId, 1, true);
    EXPECT_EQ(innerId, 9999);
}

// Who may send into a session server's intake, once the catalogue is registered: requests and
// in-events any session, notices, answers and the platform's requests platform services only; an
// id without a row (a bare name, an id the catalogue does not hold) is a platform's.
TEST(EventCatalogueTest, IdsWithoutASenderRowArePlatformOnly) {
    algo::registerCatalogueEvents();
    using kiv::EventSender;
    struct Case {
        int32_t id;
        EventSender sender;
    };
    const Case cases[] = {
        {algo::EN_ORDER_NEW_REQ, EventSender::anySession},
        {algo::EN_EXTERNAL_IN_READY, EventSender::anySession},
        {algo::EN_QUOTE, EventSender::platform},
        {algo::EN_MARKET_CLOCK, EventSender::platform},
        {algo::EN_ORDER_NEW_RSP, EventSender::platform},
        {algo::EN_SETTLE_MODULE_REQ, EventSender::platform},
        {algo::EN_ACCOUNT_HISTORY_RETURN_REQ, EventSender::platform},  // a name without a type
        {8888, EventSender::platform},                                // not in the catalogue
        {kiv::EN_SUBSCRIBE, EventSender::anySession},
        {kiv::EN_CLIENT_CLOSE, EventSender::platform},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kiv::senderOf(c.id), c.sender);
    }
}

}  // namespace
