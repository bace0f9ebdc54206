// The framework payloads' wire and JSON forms, byte for byte.

#include <gtest/gtest.h>

#include <cstdint>

#include "framework/codec/zel_exception.h"
#include "framework/event/ev_payloads.h"
#include "tests/framework/remote_event/remote_event_test_util.h"

namespace {

using remote_event_test::payloadFrom;
using remote_event_test::payloadHex;

// Pins the exact bytes and JSON text of the framework payloads, so that a change of tag, default
// or field order shows up as a failed comparison. payloadHex() encodes a struct to hex text and
// payloadFrom() decodes such text into a new struct. Fields at their default are left out on the
// wire and restored by the reader's own defaults, so changing a default changes the meaning of
// bytes already written.
TEST(EventPayloadBytes, DefaultsWriteNothing) {
    EXPECT_EQ(payloadHex(kiv::EVSubscribe()), "");
    EXPECT_EQ(payloadHex(kiv::EVAttach()), "");
    EXPECT_EQ(payloadHex(kiv::EVSubscribeBatReq()), "");
    EXPECT_EQ(payloadHex(kiv::EVSubscribeBatRsp()), "");
    EXPECT_EQ(payloadHex(kiv::EVAttachBatReq()), "");
    EXPECT_EQ(payloadHex(kiv::EVAttachBatRsp()), "");
    EXPECT_EQ(payloadHex(kiv::EventStat()), "");
    EXPECT_EQ(payloadHex(kiv::EventLoadReq()), "");
}

TEST(EventPayloadBytes, GoldenForms) {
    kiv::EVSubscribe unsubscribe;
    unsubscribe.subscribeName = 5;
    unsubscribe.subscribe = false;
    // 00 05 is tag 0 with the one-byte value 5, and 2C is tag 2 holding zero. The flag defaults to
    // true, so false is what must be written; the empty tag string at tag 1 is left out.
    EXPECT_EQ(payloadHex(unsubscribe), "00 05 2C");

    kiv::EVAttach detach;
    detach.attach = false;
    EXPECT_EQ(payloadHex(detach), "1C");

    kiv::EventStat stat;
    stat.toRemote = false;
    stat.fromRemote = false;
    EXPECT_EQ(payloadHex(stat), "2C 3C");

    kiv::EventLoadReq load;
    load.flag = true;
    EXPECT_EQ(payloadHex(load), "20 01");

    // Nested structs are written even when all their fields are default: 1A opens tag 1, 0B closes
    // it, and tag 2 follows likewise.
    EXPECT_EQ(payloadHex(kiv::EventLoadRsp()), "1A 0B 2A 0B");

    kiv::EVSubscribeBatReq batch;
    batch.subs.resize(1);
    batch.subs[0].subscribeName = 7;
    // 19 is a list at tag 1, 00 01 its count, 0A opens the element, 00 07 is its name and 0B
    // closes it.
    EXPECT_EQ(payloadHex(batch), "19 00 01 0A 00 07 0B");
}

TEST(EventPayloadBytes, ClientIdTravelsAsSixtyFourBits) {
    kiv::EVSubscribe sub;
    sub.clientId = 4294967295u;
    EXPECT_EQ(payloadHex(sub), "33 00 00 00 00 FF FF FF FF");
    EXPECT_EQ(payloadFrom<kiv::EVSubscribe>("33 00 00 00 00 FF FF FF FF").clientId, 4294967295u);
    // A value beyond 32 bits keeps its low 32 bits.
    EXPECT_EQ(payloadFrom<kiv::EVSubscribe>("33 00 00 00 01 00 00 00 05").clientId, 5u);
}

TEST(EventPayloadBytes, ReadingIsLenient) {
    // Char 2 is true; written again it is the default and omitted.
    const kiv::EVSubscribe sub = payloadFrom<kiv::EVSubscribe>("20 02");
    EXPECT_TRUE(sub.subscribe);
    // Decoding and encoding again need not give the same bytes back, so the raw input can't be
    // compared with a re-encoded payload.
    EXPECT_EQ(payloadHex(sub), "");
    // A batch list at tag 0 is not the field: skipped.
    EXPECT_TRUE(payloadFrom<kiv::EVSubscribeBatReq>("09 00 01 0A 00 07 0B").subs.empty());
    EXPECT_TRUE(payloadFrom<kiv::EventStatRsp>("19 00 01 0A 0B").items.empty());
    // An element's unknown field is passed over up to its end.
    const kiv::EVAttachBatReq attaches =
        payloadFrom<kiv::EVAttachBatReq>("19 00 01 0A 06 01 75 50 09 0B");
    // Inside the element, 06 01 75 is the string "u" at tag 0 and 50 09 is the unknown tag 5. The
    // 0B after it must still be found as the end.
    ASSERT_EQ(attaches.attaches.size(), 1u);
    EXPECT_EQ(attaches.attaches[0].attachUserId, "u");
    // EventData skips tags 2 and 5.
    const kiv::EventData data = payloadFrom<kiv::EventData>("20 07 30 09 50 08");
    EXPECT_EQ(data.number3, 9);
}

TEST(EventPayloadBytes, NestedLoadAnswerKeepsAnAbsentPart) {
    kiv::EventLoadRsp rsp;
    rsp.abstract.listeners.resize(1);
    rsp.basic.number1 = 3;
    kiv::decodePayload(remote_event_test::unhex("1A 10 04 0B"), rsp);
    EXPECT_EQ(rsp.basic.number1, 4);
    // Only tag 1 is in the input, so the part at tag 2 keeps what it held before. Decode into a
    // new object when old contents must not remain.
    EXPECT_EQ(rsp.abstract.listeners.size(), 1u);
}

TEST(EventPayloadBytes, BadListsRaise) {
    // Count beyond the input, list element that is no struct, missing element.
    EXPECT_THROW(payloadFrom<kiv::EVSubscribeBatReq>("19 00 7F"), kiv::ZelDecodeException);
    EXPECT_THROW(payloadFrom<kiv::EVSubscribeBatReq>("19 00 01 00 01"), kiv::ZelDecodeException);
    EXPECT_THROW(payloadFrom<kiv::EVSubscribeBatReq>("19 00 03 0A 0B"), kiv::ZelDecodeException);
    // The element is opened by 0A but the input ends before its closing 0B, so a truncated struct
    // raises too.
    EXPECT_THROW(payloadFrom<kiv::EVSubscribeBatReq>("19 00 01 0A 00 07"),
                 kiv::ZelDecodeException);
}

TEST(EventPayloadJson, ThreeForms) {
    kiv::EVAttach attach;
    attach.attachUserId = "u1";
    EXPECT_EQ(attach.writeToJsonString(), R"({ "attachUserId": "u1", "attach": true })");

    kiv::EVSubscribe sub;
    sub.subscribeName = -3;
    sub.subscribeTag = "t";
    sub.subscribe = false;
    sub.clientId = 4294967295u;
    // Unlike the wire form, JSON writes the fields at their defaults too, and clientId must print
    // as unsigned, not as -1.
    EXPECT_EQ(sub.writeToJsonString(),
              R"({ "subscribeName": -3, "subscribeTag": "t", "subscribe": false, )"
              R"("clientId": 4294967295 })");

    kiv::EVSubscribeBatReq batch;
    // The two spaces in the empty list are part of the form: one follows the opening bracket and
    // one precedes the closing one.
    EXPECT_EQ(batch.writeToJsonString(), R"({ "subs": [  ] })");
    batch.subs.push_back(sub);
    EXPECT_EQ(batch.writeToJsonString(), R"({ "subs": [ )" + sub.writeToJsonString() + " ] }");
}

TEST(EventPayloadNames, ClassNames) {
    EXPECT_EQ(kiv::EVSubscribe().className(), "kiv::EVSubscribe");
    // The static name uses a dot where className() uses two colons, so the two strings are not
    // interchangeable as keys.
    EXPECT_EQ(kiv::EVSubscribe::staticClassName(), "kiv.EVSubscribe");
    EXPECT_EQ(kiv::EVAttachBatRsp::staticClassName(), "kiv.EVAttachBatRsp");
    EXPECT_EQ(kiv::EventLoadRsp().className(), "kiv::EventLoadRsp");
    EXPECT_EQ(kiv::EventHandlerElapse::staticClassName(), "kiv.EventHandlerElapse");
}

}  // namespace
