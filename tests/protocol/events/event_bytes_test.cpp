// The encoded event as peers see it: the fixed examples, what an empty payload does on
// decode, the two shapes of a byte field, and the errors for broken frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/codec/codec_test_util.h"
#include "framework/codec/zel_exception.h"
#include "framework/event/event_factory.h"
#include "framework/event/event.h"
#include "protocol/event_types.h"

namespace {

using codec_test::hexBytes;
using codec_test::toHex;

// Each field opens with a head byte, tag in the high half and type in the low: 11 is tag 1 as a
// two-byte integer, 0x0258 = 600, the event id. 2D 00 00 03 is tag 2 as a byte field of three
// bytes, and 3D 00 0C is tag 3 as a byte field of length zero.
constexpr const char* kTimerHex = "11 02 58 2D 00 00 03 01 02 58 3D 00 0C";

kiv::EventPtr create(int id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

void decode(const kiv::EventPtr& event, const std::string& hex) {
    const std::vector<char> bytes = hexBytes(hex);
    event->decode(bytes.data(), bytes.size());
}

TEST(EventBytesTest, TimerEventExamples) {
    kiv::EventPtr timer = create(algo::EN_STRATEGY_TIMER);
    EXPECT_EQ(toHex(timer->encode()), kTimerHex);
    EXPECT_FALSE(timer->contextEnabled());

    timer = create(algo::EN_STRATEGY_TIMER);
    // With a sequence id set, the next encode opens with tag 0, which repeats the six bytes of tag
    // 2: 01 02 58 is 600 again and 66 01 37 is the string "7" at tag 6.
    timer->setSeqId("7");
    EXPECT_EQ(toHex(timer->encode()),
              "0D 00 00 06 01 02 58 66 01 37 11 02 58 2D 00 00 06 01 02 58 66 01 37 3D 00 0C");
    EXPECT_EQ(toHex(timer->encode()), "11 02 58 2D 00 00 06 01 02 58 66 01 37 3D 00 0C");
    // The second encode left tag 0 off. Arming brings it back: its 10 bytes and the 16 of the
    // shorter form make 26.
    timer->armHeader();
    EXPECT_EQ(timer->encode().size(), 26u);
}

TEST(EventBytesTest, EmptyPayloadBytesLeaveThePayloadAlone) {
    kiv::EventPtr timer = create(algo::EN_STRATEGY_TIMER);
    kiv::getObject<kiv::EVEmpty>(*timer).placeholder = "kept";
    timer->setTag("old");
    decode(timer, kTimerHex);
    EXPECT_EQ(kiv::getObject<kiv::EVEmpty>(*timer).placeholder, "kept");
    EXPECT_EQ(timer->getTag(), "");

    kiv::EventPtr strategy = create(algo::EN_STRATEGY_TERMINATE);
    // The reference is taken before the decode and read after it, so decode has to fill this
    // object in place, not replace it.
    auto& id = kiv::getObject<algo::StrategyId>(*strategy);
    id.id = "s1";
    id.etype = 3;
    decode(strategy, "11 02 63 2D 00 00 03 01 02 63 3D 00 00 05 16 03 61 62 63");
    EXPECT_EQ(id.id, "abc");
    EXPECT_EQ(id.etype, 0);  // a field the bytes do not carry is back at its default
}

TEST(EventBytesTest, ListOfCharsReadsLikeByteField) {
    kiv::EventPtr fromSimple = create(algo::EN_STRATEGY_TIMER);
    kiv::EventPtr fromList = create(algo::EN_STRATEGY_TIMER);
    decode(fromSimple, "11 02 58 2D 00 00 03 01 02 58 3D 00 0C");
    // Tag 2 is a plain list here (type 9) of 3 elements, each byte behind its own head: 00 01, 00
    // 02, 00 58. 39 0C is an empty list at tag 3.
    decode(fromList, "11 02 58 29 00 03 00 01 00 02 00 58 39 0C");
    EXPECT_EQ(fromList->getEName(), 600);
    EXPECT_EQ(fromList->encode(), fromSimple->encode());
}

TEST(EventBytesTest, BrokenFramesRaiseCodecErrors) {
    using codec_test::expectError;
    kiv::EventPtr timer = create(algo::EN_STRATEGY_TIMER);
    expectError<kiv::ZelDecodeRequireNotExist>([&] { decode(timer, ""); },
                                               "require field not exist, tag: 1 headType: 1, headTag: 1");
    // Tags must come in rising order: tag 1 placed behind tag 2 counts as missing.
    expectError<kiv::ZelDecodeRequireNotExist>(
        [&] { decode(timer, "2D 00 00 03 01 02 58 11 02 58 3D 00 0C"); },
        "require field not exist, tag: 1 headType: 1, headTag: 1");
    expectError<kiv::ZelDecodeRequireNotExist>([&] { decode(timer, "11 02 58 2D 00 0C"); },
                                               "require field not exist, tag: 3");

    kiv::EventPtr request = create(algo::EN_RUN_LOG_MSG_REQ);
    // The frame's own tag 1 is present (0x1771 = 6001), so the missing tag 1 belongs to a struct
    // inside it.
    expectError<kiv::ZelDecodeRequireNotExist>(
        [&] { decode(request, "11 17 71 2D 00 0C 3D 00 0C"); },
        "require field not exist, tag: 1 headType: 1, headTag: 1");
    // The length 7F promises 127 bytes where only three follow.
    expectError<kiv::ZelDecodeInvalidValue>(
        [&] { decode(timer, "11 02 58 2D 00 00 7F 01 02 58"); },
        "invalid size, tag: 2, type: 13, 0, size: 127");
}

TEST(EventBytesTest, SameAccountUnderThreeBases) {
    std::vector<std::vector<char>> payloads;
    for (int id : {algo::EN_ACCOUNT, algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, algo::EN_TEST_DEMO}) {
        kiv::EventPtr event = create(id);
        kiv::getObject<algo::Account>(*event).id = "acc-1";
        const std::vector<char> bytes = event->encode();
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        payloads.emplace_back();
        // Only tag 3 is compared, since the whole frame also holds the event id.
        is.read(payloads.back(), 3, true);
    }
    EXPECT_EQ(payloads[0], payloads[1]);
    EXPECT_EQ(payloads[0], payloads[2]);
}

}  // namespace
