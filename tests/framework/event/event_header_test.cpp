// The event header and the bare event: header bytes, decoding, local fields and text form.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "framework/event/event_test_util.h"
#include "framework/util/rz_json.h"

namespace {

using event_test::hexBytes;
using event_test::toHex;

// Pins down the encoded form of the event header, how an event reads it back, and what stays
// outside it. Each table case fills a header, compares the encoded bytes as hex, then decodes them
// into a second event and compares the fields. Decoding resets the header before it reads, so
// absent fields end at their defaults and a failed decode keeps what it had read so far. The
// client id is held outside the header and survives decoding.
struct HeaderCase {
    const char* name;
    std::function<void(kiv::EventInfo&)> fill;
    const char* hex;
};

TEST(EventHeaderTest, WritesOnlyFieldsThatDifferFromTheirDefaults) {
    const HeaderCase cases[] = {
        {"default", [](kiv::EventInfo&) {}, ""},
        {"eName and tag",
         [](kiv::EventInfo& h) {
             h.eName = 101;
             h.tag = "abc";
         },
         "00 65 16 03 61 62 63"},
        {"millisecond send time",
         [](kiv::EventInfo& h) {
             h.eName = 101;
             h.tag = "abc";
             // Too large for 32 bits, so it takes eight bytes, while the 1000 of the next case
             // takes two: the width follows the value.
             h.sendTime = 1700000000123;
         },
         "00 65 16 03 61 62 63 53 00 00 01 8B CF E5 68 7B"},
        {"narrow send time", [](kiv::EventInfo& h) { h.sendTime = 1000; }, "51 03 E8"},
        {"servant",
         [](kiv::EventInfo& h) {
             h.eName = 101;
             h.tag = "abc";
             h.extendParam["SERVANT"] = "x";
         },
         "00 65 16 03 61 62 63 78 00 01 06 07 53 45 52 56 41 4E 54 16 01 78"},
        {"every field",
         [](kiv::EventInfo& h) {
             h.eName = 4;
             h.tag = "t";
             h.prior = 1;
             h.userId = "u";
             h.resName = "r";
             h.sendTime = 2;
             h.seqId = "7";
             h.extendParam["k"] = "v";
         },
         "00 04 16 01 74 20 01 36 01 75 46 01 72 50 02 66 01 37 78 00 01 06 01 6B 16 01 76"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        kiv::Event event;
        c.fill(event.getHeader());
        const std::vector<char> bytes = event.encode();
        EXPECT_EQ(toHex(bytes), c.hex);

        // The target already carries a tag and a user id, so the cases that send neither prove
        // that old values are cleared.
        kiv::Event decoded("stale");
        decoded.setUserId("stale");
        decoded.decode(bytes.data(), bytes.size());
        // A fresh header filled the same way supplies the expected values, so fields that a case
        // leaves alone are compared with their defaults.
        kiv::EventInfo expected;
        c.fill(expected);
        EXPECT_EQ(decoded.getEName(), expected.eName);
        EXPECT_EQ(decoded.getTag(), expected.tag);
        EXPECT_EQ(decoded.getHeader().prior, expected.prior);
        EXPECT_EQ(decoded.getUserId(), expected.userId);
        EXPECT_EQ(decoded.getResName(), expected.resName);
        EXPECT_EQ(decoded.getSendTime(), expected.sendTime);
        EXPECT_EQ(decoded.getSeqId(), expected.seqId);
        EXPECT_EQ(decoded.getExtendParam(), expected.extendParam);
    }
}

TEST(EventHeaderTest, DecodeReplacesTheHeaderButKeepsTheLocalFields) {
    kiv::Event event("old");
    event.setUserId("someone");
    event.setSeqId("9");
    event.setClientId(7);
    event.getHeader().prior = 1;

    // Only eName, 101, is in these bytes. Tag, user id, sequence id and prior must all fall back
    // to their defaults, not keep the values set above.
    const std::vector<char> bytes = hexBytes("00 65");
    event.decode(bytes.data(), bytes.size());
    EXPECT_EQ(event.getEName(), 101);
    EXPECT_EQ(event.getTag(), "");
    EXPECT_EQ(event.getUserId(), "");
    EXPECT_EQ(event.getSeqId(), "");
    EXPECT_EQ(event.getHeader().prior, 0);
    EXPECT_EQ(event.getClientId(), 7u);
    EXPECT_TRUE(event.hasClientId());

    // No bytes at all is valid input: it just resets the header, and eName returns to the 1 of a
    // new event.
    event.decode(nullptr, 0);
    EXPECT_EQ(event.getEName(), 1);
}

TEST(EventHeaderTest, DecodeErrorsReachTheCallerAfterTheResetAndTheFieldsBefore) {
    struct ErrorCase {
        const char* hex;
        const char* userIdRead;  // read before the failure
    };
    const ErrorCase cases[] = {
        {"06 01 41", ""},                  // eName sent as a string
        {"16 05 61 62", ""},               // tag cut short
        {"00 65 36 01 75 46 09 72", "u"},  // resName cut short after userId
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.hex);
        kiv::Event event("old");
        event.setResName("old");
        const std::vector<char> bytes = hexBytes(c.hex);
        // The event is not rolled back after the exception. The old tag and resource name are
        // already gone, and in the last case the user id "u" read before the failure stays.
        EXPECT_THROW(event.decode(bytes.data(), bytes.size()), kiv::ZelDecodeException);
        EXPECT_EQ(event.getTag(), "");
        EXPECT_EQ(event.getResName(), "");
        EXPECT_EQ(event.getUserId(), c.userIdRead);
    }
}

TEST(EventHeaderTest, LocalFieldsAndAccessors) {
    kiv::Event event;
    EXPECT_EQ(event.getEName(), 1);
    EXPECT_TRUE(event.contextEnabled());
    EXPECT_FALSE(event.hasClientId());

    // Zero alone does not give an event a client. Once 5 has been set, zero counts as a real
    // client id, so presence is tracked apart from the value.
    event.setClientId(0);
    EXPECT_FALSE(event.hasClientId());  // never had one
    event.setClientId(5);
    EXPECT_TRUE(event.hasClientId());
    event.setClientId(0);  // client 0 of a session is still a client
    EXPECT_TRUE(event.hasClientId());
    EXPECT_EQ(event.getClientId(), 0u);
    event.clearClientId();
    EXPECT_FALSE(event.hasClientId());
    // Marks the client as present even for 0, which setClientId(0) did not do on the new event
    // above.
    event.markClientId(0);
    EXPECT_TRUE(event.hasClientId());

    // The servant is stored in the extend parameters under one fixed key, so a second call
    // replaces the first.
    event.setServant("a");
    event.setServant("b");
    EXPECT_EQ(event.getExtendParam().size(), 1u);
    EXPECT_EQ(event.getExtendParam().at("SERVANT"), "b");

    event.getTag() += "x";  // getters hand out the header's own fields
    EXPECT_EQ(event.getTag(), "x");
    EXPECT_FALSE(event.hasUserId());
    event.setUserId("u");
    EXPECT_TRUE(event.hasUserId());
}

TEST(EventHeaderTest, TextFormIsNameJsonAndUnsignedClientId) {
    kiv::EventPtr event = kiv::EventFactory::getInstance()->createObject(kiv::EN_REQ);
    const std::string plain = event->toString();
    const std::string head = "EN_REQ:";
    const std::string tail = ",clientId=0";
    // Both ends are asserted first, because the substr below cuts by their lengths and would
    // otherwise return the wrong part.
    ASSERT_EQ(plain.compare(0, head.size(), head), 0) << plain;
    ASSERT_EQ(plain.compare(plain.size() - tail.size(), tail.size(), tail), 0) << plain;

    const std::string json = plain.substr(head.size(), plain.size() - head.size() - tail.size());
    EXPECT_EQ(json, event->getHeader().writeToJsonString());
    auto object = kiv::RZ_AutoPtr<kiv::JsonValueObj>::dynamicCast(kiv::RZ_Json::parseValue(json));
    ASSERT_TRUE(object);
    // The JSON lists all eight fields even at their default values, unlike the encoded bytes,
    // which leave defaults out.
    const std::pair<const char*, int> members[] = {
        {"eName", kiv::JsonValue::eNum},      {"tag", kiv::JsonValue::eString},
        {"prior", kiv::JsonValue::eNum},      {"userId", kiv::JsonValue::eString},
        {"resName", kiv::JsonValue::eString}, {"sendTime", kiv::JsonValue::eNum},
        {"seqId", kiv::JsonValue::eString},   {"extendParam", kiv::JsonValue::eObj},
    };
    // The size check catches an additional member, which the loop over the known names would miss.
    EXPECT_EQ(object->value.size(), std::size(members));
    for (const auto& [name, type] : members) {
        // Must stop the test if the name is absent, since the lookup with [] below expects an
        // existing member.
        ASSERT_TRUE(object->value.count(name)) << name;
        EXPECT_EQ(object->value[name]->getType(), type) << name;
    }
    auto eName = kiv::RZ_AutoPtr<kiv::JsonValueNum>::dynamicCast(object->value["eName"]);
    EXPECT_EQ(eName->value, 4.0);

    // The largest 32-bit value would show as -1 if the text form treated the client id as signed.
    event->setClientId(std::numeric_limits<uint32_t>::max());
    EXPECT_NE(event->toString().find(",clientId=4294967295"), std::string::npos);
}

}  // namespace
