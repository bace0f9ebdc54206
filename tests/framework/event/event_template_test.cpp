// The event template: construction, parts and casts, payload coding, the encoded form of direct
// and nested types, and decoding of hostile bytes.

#include <gtest/gtest.h>

#include <vector>

#include "framework/event/event_test_util.h"

namespace {

using event_test::as;
using event_test::CountedPayload;
using event_test::CountedReq;
using event_test::DerivedEvent;
using event_test::hexBytes;
using event_test::LogCapture;
using event_test::PlainEvent;
using event_test::TimerEvent;
using event_test::toHex;

// Drives events through creation, encoding, decoding and typed access, and compares encoded bytes
// as hex text. Registered types come from the factory by id, so the test environment must have
// registered 9101 to 9105 first; type 600 is made by its own creator instead. In the encoded form
// tag 1 holds the type id, tag 2 the header or a whole nested base event, and tag 3 the payload
// bytes. A field's first byte carries its tag in the high half and its wire type in the low half.
kiv::EventPtr create(int32_t id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

TEST(EventTemplateTest, DirectTypeEncodesIdHeaderAndPayload) {
    kiv::EventPtr timer = TimerEvent::create();
    // Read as 11 02 58, tag 1 with 0x0258 = 600; 2D 00 00 03, tag 2 with three header bytes, which
    // repeat the id at their own tag 0; 3D 00 0C, tag 3 with a zero length, because the default
    // payload writes nothing.
    EXPECT_EQ(toHex(timer->encode()), "11 02 58 2D 00 00 03 01 02 58 3D 00 0C");

    timer = TimerEvent::create();
    timer->setSeqId("7");
    const std::string tail = "11 02 58 2D 00 00 06 01 02 58 66 01 37 3D 00 0C";
    // With a sequence id set, the header grows to six bytes, 66 01 37 being the string "7" at tag
    // 6, and the first encode also puts a copy of it in front at tag 0. The second encode of the
    // same event leaves that copy out, so the order of these two checks matters.
    EXPECT_EQ(toHex(timer->encode()), "0D 00 00 06 01 02 58 66 01 37 " + tail);
    EXPECT_EQ(toHex(timer->encode()), tail);
}

TEST(EventTemplateTest, NestedTypeHasEveryPartAndItsOwnId) {
    kiv::EventPtr event = create(9104);
    EXPECT_EQ(event->getEName(), 9104);
    // Called through the base reference, className still answers for the part reached, though both
    // payloads live in one object.
    EXPECT_EQ(static_cast<kiv::ZelStructBase&>(as<kiv::EVEmpty>(event)).className(),
              "kiv::EVEmpty");
    EXPECT_EQ(static_cast<kiv::ZelStructBase&>(as<kiv::EVHeartBeat>(event)).className(),
              "kiv::EVHeartBeat");

    as<kiv::EVEmpty>(event).placeholder = "a";
    as<kiv::EVHeartBeat>(event).sendCount = 2;
    // Inner level: 9104 at its tag 1, the header, the heart-beat bytes; outer tag 3: the empty's.
    const std::vector<char> bytes = event->encode();
    // 0x2390 is 9104 at both levels. The inner level takes 0x10 = 16 bytes: 3 for the id, 7 for
    // the header field and 6 for the heart-beat field, whose payload 00 02 is sendCount 2 at tag
    // 0. The outer payload 06 01 61 is the one-letter string "a".
    EXPECT_EQ(toHex(bytes),
              "11 23 90 2D 00 00 10 11 23 90 2D 00 00 03 01 23 90 3D 00 00 02 00 02 "
              "3D 00 00 03 06 01 61");

    kiv::EventPtr copy = create(9104);
    copy->decode(bytes.data(), bytes.size());
    EXPECT_EQ(as<kiv::EVEmpty>(copy).placeholder, "a");
    EXPECT_EQ(as<kiv::EVHeartBeat>(copy).sendCount, 2);
    EXPECT_EQ(copy->getEName(), 9104);
}

TEST(EventTemplateTest, PayloadCoding) {
    kiv::EVHeartBeat beat;
    // Starts with leftover bytes so that the empty result shows encodePayload replacing the buffer
    // instead of appending; a payload holding only default values encodes to no bytes.
    std::vector<char> out = hexBytes("FF FF FF FF");
    kiv::encodePayload(beat, out);
    EXPECT_TRUE(out.empty());

    beat.sendCount = 1;
    beat.extInfo = "x";
    kiv::encodePayload(beat, out);
    // 00 01 is sendCount at tag 0 and 26 01 78 is extInfo at tag 2; succCount, tag 1, still has
    // its default and is skipped.
    EXPECT_EQ(toHex(out), "00 01 26 01 78");

    kiv::EVHeartBeat target;
    target.sendCount = 9;
    target.succCount = 9;
    kiv::decodePayload(std::vector<char>(), target);
    EXPECT_EQ(target.sendCount, 9);  // no bytes: untouched

    kiv::decodePayload(out, target);
    EXPECT_EQ(target.sendCount, 1);
    EXPECT_EQ(target.succCount, 0);  // absent: back to its default
    EXPECT_EQ(target.extInfo, "x");
}

TEST(EventTemplateTest, EmptyPayloadBytesLeaveTheReceivingPayloadAlone) {
    kiv::EventPtr event = create(9101);
    as<kiv::EVHeartBeat>(event).sendCount = 5;
    const std::vector<char> bytes = hexBytes("11 23 8D 2D 00 00 03 01 23 8D 3D 00 0C");
    event->decode(bytes.data(), bytes.size());
    EXPECT_EQ(as<kiv::EVHeartBeat>(event).sendCount, 5);

    // A type of the same base kind reads another's string: header from tag 2, fields by tag.
    kiv::EventPtr other = create(9101);
    // The payload 10 07 is the value 7 at tag 1, which the heart beat reads as succCount. The id
    // becomes 600 from the decoded header, while the object keeps the parts it was created with.
    const std::vector<char> foreign = hexBytes("11 02 58 2D 00 00 03 01 02 58 3D 00 00 02 10 07");
    other->decode(foreign.data(), foreign.size());
    EXPECT_EQ(other->getEName(), 600);
    EXPECT_EQ(as<kiv::EVHeartBeat>(other).succCount, 7);
}

TEST(EventTemplateTest, TypedAccessCastsAcrossPartsAndLogsMismatches) {
    LogCapture log;
    kiv::EventPtr plain = create(9101);
    EXPECT_THROW(plain->getObject<kiv::EVReq>(), std::runtime_error);
    // expectOneError also empties the capture, so later checks see only lines written after this
    // point.
    log.expectOneError("kiv::Event::getObject",
                       "Event::getObject, event:9101,class:kiv.EVReq, error:std::bad_cast");

    kiv::EventPtr request = create(9102);
    EXPECT_NO_THROW(request->getObject<kiv::EVReq>());
    EXPECT_NO_THROW(request->getObject<kiv::EVHeartBeat>());

    kiv::EVHeartBeat beat;
    beat.sendCount = 3;
    request->setObject(beat);
    EXPECT_EQ(as<kiv::EVHeartBeat>(request).sendCount, 3);

    kiv::EVEmpty empty;
    EXPECT_THROW(request->setObject(empty), std::runtime_error);
    log.expectOneError("kiv::Event::setObject",
                       "Event::setObject, event:9102,class:kiv.EVEmpty, error:std::bad_cast");
    EXPECT_TRUE(log.taken().empty());
}

// Typed access remembers its last cast per thread: events of different types, with the part at
// different places, alternate and each access still finds the part dynamic_cast finds, and a
// type without the part still refuses after one that has it.
TEST(EventTemplateTest, RepeatedTypedAccessFollowsEachEventsType) {
    LogCapture log;
    std::vector<kiv::EventPtr> events;
    // Neighbours mostly differ in type, with 9102 twice in a row to repeat one. In 9104 the heart
    // beat belongs to the nested base event, and in 9105 it is the base class of CountedPayload.
    for (const int32_t id : {9101, 9102, 9104, 9101, 9103, 9104, 9105, 9102, 9102, 9104}) events.push_back(create(id));
    for (int round = 0; round < 2; ++round) {
        for (const kiv::EventPtr& event : events) {
            SCOPED_TRACE(event->getEName());
            kiv::EVHeartBeat* expected = dynamic_cast<kiv::EVHeartBeat*>(event.get());
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(&event->getObject<kiv::EVHeartBeat>(), expected);
        }
    }
    kiv::EventPtr request = create(9102);
    kiv::EventPtr plain = create(9101);
    EXPECT_EQ(&request->getObject<kiv::EVReq>(), dynamic_cast<kiv::EVReq*>(request.get()));
    // The refusal sits between two successful accesses to the request: a remembered success must
    // not carry over to the plain event, and the failure must not stick to the request.
    EXPECT_THROW(plain->getObject<kiv::EVReq>(), std::runtime_error);
    log.expectOneError("kiv::Event::getObject",
                       "Event::getObject, event:9101,class:kiv.EVReq, error:std::bad_cast");
    EXPECT_EQ(&request->getObject<kiv::EVReq>(), dynamic_cast<kiv::EVReq*>(request.get()));
    EXPECT_TRUE(log.taken().empty());
}

TEST(EventTemplateTest, LastHandleFreesEveryPart) {
    // The checks are relative to this starting value because the live count is shared by the whole
    // process.
    const int before = CountedPayload::live.load();
    {
        kiv::EventPtr event = create(9105);
        kiv::EventPtr copy = event;
        EXPECT_EQ(event->getRef(), 2);
        EXPECT_EQ(CountedPayload::live.load(), before + 1);
    }
    EXPECT_EQ(CountedPayload::live.load(), before);
}

// Decoding into a request type raises exactly E (or a codec error derived from it).
template <typename E>
void expectDecodeError(const std::vector<char>& bytes) {
    kiv::EventPtr event = create(9102);
    EXPECT_THROW(event->decode(bytes.data(), bytes.size()), E);
}

TEST(EventTemplateTest, HostileBytesRaiseCodecErrors) {
    struct HostileCase {
        const char* name;
        const char* hex;
        // The exception type is a template argument and cannot be stored as data, so a row points
        // at its own instantiation of expectDecodeError.
        void (*check)(const std::vector<char>&);
    };
    // The huge count 7F FF FF FF claims over two billion bytes with one left. In the broken
    // payload the nested part fills its 8 bytes, but the last two bytes, 06 09, announce a string
    // of nine characters with none following. Tags out of order raise the same error as a missing
    // tag.
    const HostileCase cases[] = {
        {"empty input", "", &expectDecodeError<kiv::ZelDecodeRequireNotExist>},
        {"no tag 2", "10 04", &expectDecodeError<kiv::ZelDecodeRequireNotExist>},
        {"no tag 3", "10 04 2D 00 00 02 00 04", &expectDecodeError<kiv::ZelDecodeRequireNotExist>},
        {"tags out of order", "2D 00 0C 10 04 3D 00 0C",
         &expectDecodeError<kiv::ZelDecodeRequireNotExist>},
        {"tag 1 a string", "16 01 41 2D 00 0C 3D 00 0C",
         &expectDecodeError<kiv::ZelDecodeMismatch>},
        {"tag 2 not bytes", "10 04 20 01 3D 00 0C", &expectDecodeError<kiv::ZelDecodeMismatch>},
        {"huge byte count", "10 04 2D 00 02 7F FF FF FF 00",
         &expectDecodeError<kiv::ZelDecodeException>},
        {"count past the end", "10 04 2D 00 00 09 00 04",
         &expectDecodeError<kiv::ZelDecodeException>},
        {"empty nested base", "10 04 2D 00 0C 3D 00 0C",
         &expectDecodeError<kiv::ZelDecodeRequireNotExist>},
        {"broken payload", "10 04 2D 00 00 08 10 04 2D 00 0C 3D 00 0C 3D 00 00 02 06 09",
         &expectDecodeError<kiv::ZelDecodeException>},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(hexBytes(c.hex));
    }
}

}  // namespace
