// Every catalogued id, driven by the table itself: typed ids are created by id in this
// statically linked program, read their own id, hold their payload and base, and survive
// encode, create-by-id and decode byte for byte; name-only ids give an empty handle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_factory.h"
#include "framework/event/event.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

struct Row {
    int id;
    std::string name;  // empty for the one unnamed type
    std::string base;  // event, request, response, or the name of the type it stands on
    void (*check)(const Row&);
};

kiv::EventPtr create(int id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

template <typename Type, typename Payload>
void checkType(const Row& row) {
    SCOPED_TRACE(row.id);
    kiv::EventPtr event = create(row.id);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getEName(), row.id);
    EXPECT_NE(dynamic_cast<Type*>(event.get()), nullptr);
    EXPECT_NO_THROW(kiv::getObject<Payload>(*event));
    EXPECT_EQ(dynamic_cast<kiv::EVReq*>(event.get()) != nullptr, row.base == "request");
    EXPECT_EQ(dynamic_cast<kiv::EVRsp*>(event.get()) != nullptr, row.base == "response");

    event->setTag("tag-" + row.name);
    event->setSeqId("S_42");
    const std::vector<char> bytes = event->encode();
    kiv::EventPtr copy = create(row.id);
    ASSERT_TRUE(copy);
    copy->decode(bytes.data(), bytes.size());
    copy->enableContext();
    EXPECT_EQ(copy->encode(), bytes);
}

void checkNameOnly(const Row& row) {
    SCOPED_TRACE(row.id);
    EXPECT_FALSE(create(row.id));
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
#define ALGO_EVENT(id, NAME, Payload, base) \
    {id, #NAME, #base, &checkType<algo::EventOf<id>, Payload>},
#define ALGO_EVENT_UNNAMED(id, Payload, base) {id, "", #base, &checkType<algo::EventOf<id>, Payload>},
#define ALGO_EVENT_NAME_ONLY(id, NAME) {id, #NAME, "", &checkNameOnly},
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
#undef ALGO_EVENT_NAME_ONLY
    };
    return table;
}

TEST(EventCatalogueTest, EveryRowBehavesAsItsTableSays) {
    for (const Row& row : rows()) {
        row.check(row);
        EXPECT_EQ(algo::eventIdName(row.id), row.name);
        if (row.name.empty()) continue;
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

}  // namespace
