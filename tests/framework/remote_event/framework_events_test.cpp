// Every framework event type: created by id, named, framed and rebuilt.

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_factory.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"

namespace {

// Walks a table of event ids and checks that the factory gives each one the right name, payload
// type and request/response flag, and that the event survives framing and rebuilding. The table
// stores a pointer to an instance of this template per row, so one loop can test a different
// payload type each time through dynamic_cast. The remaining tests look inside the encoding:
// context at tag 0, id at tag 1, base at tag 2 and payload at tag 3. They also cover ids without a
// type and input without a payload.
template <typename Payload>
bool carries(kiv::Event& event) {
    return dynamic_cast<Payload*>(&event) != nullptr;
}

struct TypeRow {
    int32_t id;
    const char* name;
    // A plain function pointer, because rows with different payload types must share one struct
    // type.
    bool (*carries)(kiv::Event&);  // whether the event is its payload struct
    bool reqOrRsp;
};

const std::vector<TypeRow>& typeTable() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    // Several ids share a payload type: 30 and 32 both carry EventStatReq, so the payload type
    // does not identify the event.
    static const std::vector<TypeRow> rows = {
        {2, "EN_SUBSCRIBE", &carries<kiv::EVSubscribe>, false},
        {3, "EN_RECONNECT", &carries<kiv::EVEmpty>, false},
        {6, "EN_HEART_BEAT", &carries<kiv::EVHeartBeat>, false},
        {7, "EN_ATTACH", &carries<kiv::EVAttach>, false},
        {8, "EN_SUBSCRIBE_REQ", &carries<kiv::EVSubscribe>, true},
        {9, "EN_SUBSCRIBE_RSP", &carries<kiv::EVSubscribe>, true},
        {10, "EN_ATTACH_REQ", &carries<kiv::EVAttach>, true},
        {11, "EN_ATTACH_RSP", &carries<kiv::EVAttach>, true},
        {12, "EN_HEART_BEAT_REQ", &carries<kiv::EVHeartBeat>, true},
        {13, "EN_HEART_BEAT_RSP", &carries<kiv::EVHeartBeat>, true},
        {14, "EN_SYS_COMMAND_REQ", &carries<kiv::EVSysCommandReq>, true},
        {15, "EN_SYS_COMMAND_RSP", &carries<kiv::EVSysCommandRsp>, true},
        {20, "EN_SYSTEM_READY", &carries<kiv::EVSystem>, false},
        {21, "EN_SYSTEM_STAT", &carries<kiv::EVSystemStat>, false},
        {22, "EN_CLIENT_CLOSE", &carries<kiv::EVEmpty>, false},
        {23, "EN_SUBSCRIBE_BAT_REQ", &carries<kiv::EVSubscribeBatReq>, true},
        {24, "EN_SUBSCRIBE_BAT_RSP", &carries<kiv::EVSubscribeBatRsp>, true},
        {25, "EN_ATTACH_BAT_REQ", &carries<kiv::EVAttachBatReq>, true},
        {26, "EN_ATTACH_BAT_RSP", &carries<kiv::EVAttachBatRsp>, true},
        {30, "EN_STAT_REQ", &carries<kiv::EventStatReq>, true},
        {31, "EN_STAT_RSP", &carries<kiv::EventStatRsp>, true},
        {32, "EN_ABSTRACT_REQ", &carries<kiv::EventStatReq>, true},
        {33, "EN_ABSTRACT_RSP", &carries<kiv::EventAbstract>, true},
        {34, "EN_STAT_UPDATE", &carries<kiv::EventStat>, false},
        {35, "EN_ELAPSE_UPDATE", &carries<kiv::EventHandlerElapse>, false},
        {36, "EN_EVENT_LOAD_REQ", &carries<kiv::EventLoadReq>, true},
        {37, "EN_EVENT_LOAD_RSP", &carries<kiv::EventLoadRsp>, true},
    };
    return rows;
}


// Whether the encoding's first head is tag 0 (the context).
bool startsWithContext(const std::vector<char>& bytes) {
    // A head byte keeps its tag in the high four bits: 0x0D gives 0, a context, while 0x1C gives
    // 1, an encoding that starts with the id. Empty input has no head and counts as no context.
    return !bytes.empty() && (static_cast<unsigned char>(bytes[0]) >> 4) == 0;
}

TEST(FrameworkEventTypes, EveryIdCreatesNamesAndRoundTrips) {
    kiv::registerFrameworkEvents();  // again: changes nothing
    kiv::EventFactory* factory = kiv::EventFactory::getInstance();
    for (const TypeRow& row : typeTable()) {
        SCOPED_TRACE(row.name);
        kiv::EventPtr event = factory->createObject(row.id);
        ASSERT_TRUE(event.get() != nullptr);
        EXPECT_EQ(event->getEName(), row.id);
        EXPECT_EQ(factory->getName(row.id), row.name);
        EXPECT_EQ(event->isReqOrRsp(), row.reqOrRsp);
        EXPECT_TRUE(event->getTag().empty());
        EXPECT_FALSE(event->hasClientId());
        EXPECT_TRUE(row.carries(*event));

        // Defaults: no context, empty payload; the flag is cleared by the encode.
        const std::vector<char> plain = event->encode();
        EXPECT_FALSE(startsWithContext(plain));
        EXPECT_FALSE(event->contextEnabled());

        event->setTag("t");
        event->setSeqId("S_9");
        // The flag lasts for one encode: the first call writes the context and clears the flag, so
        // the second call on the same event leaves it out. Code that needs the context again must
        // enable it again.
        event->enableContext();
        const std::vector<char> first = event->encode();
        EXPECT_TRUE(startsWithContext(first));
        EXPECT_FALSE(startsWithContext(event->encode()));

        // The encode above used up the flag, yet the tag and seqId must come back below, so the
        // frame builder has to write the context without the caller enabling it.
        const std::string frame = kiv::RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
        // Rebuilding takes the body alone, so the four length bytes are skipped in both the
        // pointer and the size.
        kiv::EventPtr back =
            kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(frame.data() + 4,
                                                                    frame.size() - 4);
        ASSERT_TRUE(back.get() != nullptr);
        EXPECT_EQ(back->getEName(), row.id);
        EXPECT_EQ(back->getTag(), "t");
        EXPECT_EQ(back->getSeqId(), "S_9");
        // Stricter than the dynamic_cast above, which would also accept a class derived from the
        // payload: here both events must have exactly the same dynamic type.
        EXPECT_EQ(typeid(*back), typeid(*event));
    }
}

TEST(FrameworkEventTypes, PayloadsSurviveTheFrame) {
    kiv::EventPtr event = kiv::createEvent(kiv::EN_SUBSCRIBE_BAT_REQ, "", "");
    // getObject() gives a reference into the event, so filling the batch must happen before
    // framing. Element 0 keeps its defaults on purpose: it must still take a place in the list, or
    // element 1 would move.
    kiv::EVSubscribeBatReq& batch = event->getObject<kiv::EVSubscribeBatReq>();
    batch.subs.resize(2);
    batch.subs[1].subscribeName = 150;
    batch.subs[1].subscribeTag = "x";
    const std::string frame = kiv::RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
    kiv::EventPtr back =
        kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(frame.data() + 4, frame.size() - 4);
    ASSERT_TRUE(back.get() != nullptr);
    const kiv::EVSubscribeBatReq& got = back->getObject<kiv::EVSubscribeBatReq>();
    ASSERT_EQ(got.subs.size(), 2u);
    EXPECT_EQ(got.subs[1].subscribeName, 150);
    EXPECT_EQ(got.subs[1].subscribeTag, "x");

    kiv::EventPtr abstract = kiv::EventFactory::getInstance()->createObject(kiv::EN_ABSTRACT_REQ);
    EXPECT_NO_THROW(abstract->getObject<kiv::EventStatReq>());
}

TEST(FrameworkEventTypes, AttachRequestCarriesItsIdTwice) {
    kiv::EventPtr event = kiv::createEvent(kiv::EN_ATTACH_REQ, "", "");
    event->setSeqId("S_1");
    event->enableContext();
    const std::vector<char> bytes = event->encode();
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    int32_t outerId = 0;
    // Tags are read in ascending order. Asking for tag 1 passes over the context at tag 0, and the
    // last argument makes a missing field an error.
    is.read(outerId, 1, true);
    std::vector<char> base;
    is.read(base, 2, true);
    EXPECT_EQ(outerId, kiv::EN_ATTACH_REQ);
    kiv::ZelInputStream inner(base.data(), base.size());
    std::vector<char> context;
    // The optional read reports absence by returning false and leaves the id at tag 1 for the next
    // read. The context therefore stands only in the outer encoding, while the id stands in both.
    EXPECT_FALSE(inner.read(context, 0, false));
    int32_t innerId = 0;
    inner.read(innerId, 1, true);
    EXPECT_EQ(innerId, kiv::EN_ATTACH_REQ);
}

TEST(FrameworkEventTypes, GapsHaveNoType) {
    kiv::EventFactory* factory = kiv::EventFactory::getInstance();
    for (int32_t id : {16, 27, 28, 29}) {
        EXPECT_TRUE(factory->createObject(id).get() == nullptr) << id;
    }
    // Id 99 has no row in typeTable() but does have a name, so a name alone is no proof that an
    // event can be created.
    EXPECT_EQ(factory->getName(99), "EN_BASE_EVENT_END");
}

TEST(FrameworkEventTypes, DecodeNeedsThePayloadTag) {
    kiv::EventPtr event = kiv::createEvent(kiv::EN_SUBSCRIBE, "", "");
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(int32_t{2}, 1);
    os.write(std::vector<char>(), 2);
    const std::vector<char> bytes = os.takeBuffer();
    // The id and base are present but tag 3 is not. Default fields inside a payload may be left
    // out, whereas the payload itself may not, even when it is empty.
    EXPECT_THROW(event->decode(bytes.data(), bytes.size()), kiv::ZelDecodeException);
}

}  // namespace
