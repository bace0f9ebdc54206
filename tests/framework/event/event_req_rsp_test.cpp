// Request and response events: their byte form, the context, and the creation functions.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "framework/event/event_test_util.h"

namespace {

using event_test::as;
using event_test::HeartBeatReq;
using event_test::hexBytes;
using event_test::LogCapture;
using event_test::ResultTexts;
using event_test::toHex;

// YYYYMMDD-HHMMSS-mmm-NNN followed by "V", the counter three digits or more.
bool isFreshRequestId(const std::string& id) {
    // These three groups and their dashes take 8+1+6+1+3+1 = 20 characters, so a well-formed id
    // leaves `at` at 20, the first digit of the counter.
    const size_t widths[] = {8, 6, 3};
    size_t at = 0;
    for (size_t width : widths) {
        for (size_t i = 0; i < width; ++i, ++at) {
            if (at >= id.size() || !std::isdigit(static_cast<unsigned char>(id[at]))) return false;
        }
        if (at >= id.size() || id[at++] != '-') return false;
    }
    // An id of 24 characters gives 24 - 20 - 1 = 3 counter digits. If the text ends right after
    // the third dash, the subtraction wraps to a huge number. That does no harm, because the last
    // character is then '-' and the test for 'V' fails first.
    const size_t counterDigits = id.size() - at - 1;
    return id.back() == 'V' && counterDigits >= 3 &&
           id.find_first_not_of("0123456789", at) == id.size() - 1;
}

// The factory gives an empty pointer for an id it doesn't know, so the tests pass only registered
// ids here and use the result unchecked.
kiv::EventPtr create(int32_t id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

// One row of the byte table. Each event is encoded three times: with the context flag of a new
// event, again after that encode has cleared it, and once more after enableContext(), which must
// bring back firstHex.
struct EncodeCase {
    const char* name;
    int32_t id;
    std::function<void(kiv::Event&)> fill;
    std::string firstHex;
    std::string secondHex;  // a second encode without enableContext in between
};

TEST(EventReqRspTest, ByteForm) {
    // In each field's first byte the high half is the tag and the low half the type. Here 10 04 is
    // tag 1 with event id 4, 2D 00 00 02 is tag 2 with a two-byte header (00 04, the id again),
    // and 3D 00 00 05 is tag 3 with a five-byte envelope: a text of length 3, "abc".
    const std::string request = "10 04 2D 00 00 02 00 04 3D 00 00 05 06 03 61 62 63";
    // 23 8E is 9102. Tag 2 holds 0x16 = 22 bytes, which are the complete form of the request base:
    // its own id, header and envelope with "abc". The type's own field, sendCount 1, follows in
    // the outer tag 3 as 00 01.
    const std::string nestedTail =
        "11 23 8E 2D 00 00 16 11 23 8E 2D 00 00 06 01 23 8E 66 01 37 3D 00 00 05 06 03 61 62 63 "
        "3D 00 00 02 00 01";
    const EncodeCase cases[] = {
        {"request", kiv::EN_REQ, [](kiv::Event& e) { as<kiv::EVReq>(e).requestId = "abc"; },
         request, request},
        {"response", kiv::EN_RSP,
         [](kiv::Event& e) {
             as<kiv::EVRsp>(e).requestId = "abc";
             // A result of -1 fits one byte and appears as 10 FF, tag 1 of the envelope, after the
             // request id at tag 0.
             as<kiv::EVRsp>(e).ret = -1;
         },
         "10 05 2D 00 00 02 00 05 3D 00 00 07 06 03 61 62 63 10 FF",
         "10 05 2D 00 00 02 00 05 3D 00 00 07 06 03 61 62 63 10 FF"},
        {"empty envelope", kiv::EN_REQ, [](kiv::Event&) {}, "10 04 2D 00 00 02 00 04 3D 00 0C",
         "10 04 2D 00 00 02 00 04 3D 00 0C"},
        {"context on the first encode only", kiv::EN_REQ,
         [](kiv::Event& e) {
             as<kiv::EVReq>(e).requestId = "abc";
             // The seqId is what brings the context out: the first row has the flag on as well,
             // but sets only a request id and gets no tag 0. The context's five bytes, 00 04 66 01
             // 37, are the same as the header's in tag 2.
             e.setSeqId("7");
         },
         "0D 00 00 05 00 04 66 01 37 10 04 2D 00 00 05 00 04 66 01 37 3D 00 00 05 06 03 61 62 63",
         "10 04 2D 00 00 05 00 04 66 01 37 3D 00 00 05 06 03 61 62 63"},
        {"context from the servant alone", kiv::EN_RSP, [](kiv::Event& e) { e.setServant("x"); },
         "0D 00 00 11 00 05 78 00 01 06 07 53 45 52 56 41 4E 54 16 01 78 10 05 2D 00 00 11 00 05 "
         "78 "
         "00 01 06 07 53 45 52 56 41 4E 54 16 01 78 3D 00 0C",
         "10 05 2D 00 00 11 00 05 78 00 01 06 07 53 45 52 56 41 4E 54 16 01 78 3D 00 0C"},
        // The base's own form on the same object: the outer id, never a context.
        {"request type nests the request base", 9102,
         [](kiv::Event& e) {
             as<kiv::EVReq>(e).requestId = "abc";
             as<kiv::EVHeartBeat>(e).sendCount = 1;
             e.setSeqId("7");
         },
         "0D 00 00 06 01 23 8E 66 01 37 " + nestedTail, nestedTail},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        kiv::EventPtr event = create(c.id);
        c.fill(*event);
        EXPECT_EQ(toHex(event->encode()), c.firstHex);
        // Encoding has a side effect: it switches the context off, so a second encode of the same
        // event gives different bytes unless enableContext() is called in between.
        EXPECT_FALSE(event->contextEnabled());
        EXPECT_EQ(toHex(event->encode()), c.secondHex);
        event->enableContext();
        EXPECT_EQ(toHex(event->encode()), c.firstHex);
    }
}

TEST(EventReqRspTest, DecodeReadsHeaderAndEnvelopeAndKeepsLocalFields) {
    kiv::EventPtr event = create(kiv::EN_REQ);
    // The client id is local and isn't part of the bytes, so decoding must leave the 7 alone. The
    // tag belongs to the header, and since the bytes carry none, "old" must give way to the empty
    // default.
    event->setClientId(7);
    event->setTag("old");
    event->encode();  // clears the context flag
    const std::vector<char> bytes = hexBytes("10 04 2D 00 00 02 00 04 3D 00 00 05 06 03 61 62 63");
    event->decode(bytes.data(), bytes.size());
    EXPECT_EQ(event->getEName(), kiv::EN_REQ);
    EXPECT_EQ(event->getTag(), "");
    EXPECT_EQ(as<kiv::EVReq>(event).requestId, "abc");
    EXPECT_EQ(event->getClientId(), 7u);
    EXPECT_FALSE(event->contextEnabled());

    kiv::EventPtr fresh = create(kiv::EN_REQ);
    as<kiv::EVReq>(fresh).requestId = "kept";
    const std::vector<char> empty = hexBytes("10 04 2D 00 00 02 00 04 3D 00 0C");
    fresh->decode(empty.data(), empty.size());
    // An envelope of length zero is not read at all, so the old request id stays. This differs
    // from the header, where an absent field falls back to its default.
    EXPECT_EQ(as<kiv::EVReq>(fresh).requestId, "kept");
    // Decoding leaves the context flag as it found it: off above, where encode() had cleared it,
    // and still on here for a new event.
    EXPECT_TRUE(fresh->contextEnabled());
}

TEST(EventReqRspTest, DecodeTakesTheHeaderFromTheBaseAndIgnoresTagOneAndTheContext) {
    kiv::EventPtr event = create(kiv::EN_RSP);
    // Tag 1 says 99 and the context says eName 6; the header inside tag 2 says 5 with seqId 7.
    const std::vector<char> bytes =
        hexBytes("0D 00 00 02 00 06 10 63 2D 00 00 05 00 05 66 01 37 3D 00 00 02 10 FF");
    event->decode(bytes.data(), bytes.size());
    EXPECT_EQ(event->getEName(), kiv::EN_RSP);
    EXPECT_EQ(event->getSeqId(), "7");
    EXPECT_EQ(as<kiv::EVRsp>(event).ret, -1);
}

TEST(EventReqRspTest, CreateReqEventUsesTheGivenRequestIdOrAFreshOne) {
    kiv::EventPtr given = kiv::createReqEvent(kiv::EN_REQ, "tag", "user", "r1");
    EXPECT_EQ(as<kiv::EVReq>(given).requestId, "r1");
    EXPECT_EQ(given->getTag(), "tag");
    EXPECT_EQ(given->getUserId(), "user");

    // An empty request id asks for a generated one. Both calls may fall in the same millisecond,
    // so the time part alone can't be relied on to make the two ids differ.
    const std::string first = as<kiv::EVReq>(kiv::createReqEvent(9102, "", "", "")).requestId;
    const std::string second = as<kiv::EVReq>(kiv::createReqEvent(9102, "", "", "")).requestId;
    EXPECT_TRUE(isFreshRequestId(first)) << first;
    EXPECT_TRUE(isFreshRequestId(second)) << second;
    EXPECT_NE(first, second);
}

TEST(EventReqRspTest, CreateRspEventCopiesWhatAnswersTheRequestAndNothingElse) {
    ResultTexts texts;
    kiv::EventPtr request = kiv::createReqEvent(9102, "tag", "user", "r1");
    request->setResName("res");
    request->setSeqId("seq");
    // The value lies above 2147483647, the largest signed 32-bit number, so a client id that lost
    // its unsigned type on the way would show.
    request->setClientId(4000000000u);
    request->setServant("servant");
    // Priority, send time and servant are set only to prove that they stay behind. The encode
    // below clears the request's context flag for the same reason: the response must still start
    // with its own flag on.
    request->getHeader().prior = 1;
    request->setSendTime(123);
    request->encode();

    kiv::EventPtr response = kiv::createRspEvent(9103, request, 60011);
    EXPECT_EQ(response->getEName(), 9103);
    EXPECT_EQ(response->getTag(), "tag");
    EXPECT_EQ(response->getUserId(), "user");
    EXPECT_EQ(response->getResName(), "res");
    EXPECT_EQ(response->getSeqId(), "seq");
    EXPECT_EQ(response->getClientId(), 4000000000u);
    EXPECT_TRUE(response->hasClientId());
    EXPECT_TRUE(response->getExtendParam().empty());
    EXPECT_EQ(response->getHeader().prior, 0);
    EXPECT_EQ(response->getSendTime(), 0);
    EXPECT_TRUE(response->contextEnabled());
    const kiv::EVRsp& envelope = as<kiv::EVRsp>(response);
    EXPECT_EQ(envelope.requestId, "r1");
    EXPECT_EQ(envelope.ret, 60011);
    EXPECT_EQ(envelope.msg, "text of 60011");

    // The answer to a session's request of client 0 stays addressed to client 0, not to all.
    request->setClientId(0);
    EXPECT_TRUE(kiv::createRspEvent(kiv::EN_RSP, request, 0)->hasClientId());
    request->clearClientId();
    // This overload takes the user id from the caller. The empty text given here replaces the
    // request's "user" instead of falling back to it.
    kiv::EventPtr withUser = kiv::createRspEvent(kiv::EN_RSP, request, "", 0);
    EXPECT_FALSE(withUser->hasClientId());
    EXPECT_EQ(withUser->getUserId(), "");
    EXPECT_EQ(as<kiv::EVRsp>(withUser).msg, "text of 0");
}

TEST(EventReqRspTest, SetRspAndIsReqOrRsp) {
    ResultTexts texts;
    kiv::EventPtr response = create(9103);
    // An empty message is filled with the text belonging to the code, while a message that is
    // given is kept as it is.
    response->setRsp(0, "");
    EXPECT_EQ(as<kiv::EVRsp>(response).msg, "text of 0");
    response->setRsp(-5, "own text");
    EXPECT_EQ(as<kiv::EVRsp>(response).ret, -5);
    EXPECT_EQ(as<kiv::EVRsp>(response).msg, "own text");

    LogCapture log;
    kiv::EventPtr request = create(9102);
    // Unlike getObject, which logs an error line and throws std::runtime_error, setRsp on the
    // wrong type lets std::bad_cast through and logs nothing.
    EXPECT_THROW(request->setRsp(1, "x"), std::bad_cast);
    EXPECT_TRUE(log.taken().empty());

    const std::pair<int32_t, bool> kinds[] = {
        {kiv::EN_REQ, true}, {kiv::EN_RSP, true}, {9101, false},
        {9102, true},        {9103, true},        {9104, false},
    };
    for (const auto& [id, expected] : kinds) EXPECT_EQ(create(id)->isReqOrRsp(), expected) << id;
}

TEST(EventReqRspTest, CreationFailures) {
    LogCapture log;
    // With neither tag nor user to set, the missing event is never touched and comes back as an
    // empty pointer. The next call has a tag to store, so it raises.
    EXPECT_FALSE(kiv::createEvent(77101, "", ""));
    // Throws away the lines logged so far, so that each expectOneError below sees only the line of
    // its own call.
    log.taken();
    EXPECT_THROW(kiv::createEvent(77102, "tag", ""), kiv::RZ_AutoPtrNull_Exception);
    EXPECT_THROW(kiv::createReqEvent(77103, "", "", ""), kiv::RZ_AutoPtrNull_Exception);
    EXPECT_THROW(kiv::createRspEvent(kiv::EN_RSP, kiv::EventPtr(), 0),
                 kiv::RZ_AutoPtrNull_Exception);
    log.taken();

    EXPECT_THROW(kiv::createReqEvent(9101, "", "", ""), std::runtime_error);
    log.expectOneError("kiv::Event::getObject",
                       "Event::getObject, event:9101,class:kiv.EVReq, error:std::bad_cast");

    // A response passed as the request fails on the EVReq side. The last case has a valid request
    // but a target id that is no response, so it fails on EVRsp instead.
    kiv::EventPtr notARequest = create(9103);
    EXPECT_THROW(kiv::createRspEvent(9103, notARequest, 0), std::runtime_error);
    log.expectOneError("kiv::Event::getObject",
                       "Event::getObject, event:9103,class:kiv.EVReq, error:std::bad_cast");

    kiv::EventPtr request = create(kiv::EN_REQ);
    EXPECT_THROW(kiv::createRspEvent(kiv::EN_REQ, request, 0), std::runtime_error);
    log.expectOneError("kiv::Event::getObject",
                       "Event::getObject, event:EN_REQ,class:kiv.EVRsp, error:std::bad_cast");
}

}  // namespace
