// Reference data, the trading calendar, settlement and the data service's bulk messages: the
// bytes their defaults encode to, fields with non-zero defaults or unusual types, and opaque
// byte strings that must pass unchanged.

#include <gtest/gtest.h>

#include "protocol/datafield.h"
#include "protocol/refdata.h"
#include "protocol/settle.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

// Each head byte holds the tag in its high half and the value's kind in its low half. "4C" is tag
// 4 with the zero marker C, which has no value bytes, and "3A 0B" is an empty nested struct at tag
// 3, opened by A and closed by B.
TEST(RefDataStructBytes, DefaultObjectsWriteOnlyNestedAndAlwaysWrittenFields) {
    expectDefaultHex({
        {"", defaultHex<algo::RefData>},
        {"", defaultHex<algo::TimeSlot>},
        {"", defaultHex<algo::ExFactorAllReq>},
        {"4C", defaultHex<algo::MarketDynamicInfo>},
        {"1C", defaultHex<algo::MarketTimingNotify>},
        {"3A 0B", defaultHex<algo::MarketOpenSession>},
        {"1A 0B", defaultHex<algo::SettleResult>},
        {"2A 0B", defaultHex<algo::SettleAccount>},
        {"", defaultHex<algo::DataBaseReq>},
    });
}

TEST(RefDataStructBytes, NonZeroDefaultsAreWrittenOnlyWhenTheyDiffer) {
    const auto fresh = decode<algo::RefData>({});
    EXPECT_EQ(fresh.lotSize, 1.0);
    EXPECT_EQ(fresh.valuePerUnit, 1.0);
    EXPECT_EQ(fresh.marginRate, 1.0);
    EXPECT_TRUE(fresh.shortSellable && fresh.isTemplate && fresh.isStandard);

    algo::RefData ref;
    // Off the default of 1.0 by 0.0000005, which is within the one-millionth tolerance, so the
    // field is left out and a reader gets exactly 1.0 back.
    ref.lotSize = 1.0000005;
    EXPECT_EQ(encodedHex(ref), "");
    ref.lotSize = 0.0;
    ref.isTemplate = false;
    // A double of zero takes all eight bytes after its head 55 (tag 5), while the false flag
    // shrinks to the single byte EC (tag 14, zero marker).
    EXPECT_EQ(encodedHex(ref), "55 00 00 00 00 00 00 00 00 EC");
    const auto read = decode<algo::RefData>(encode(ref));
    EXPECT_EQ(read.lotSize, 0.0);
    EXPECT_FALSE(read.isTemplate);

    algo::ExFactorAllReq request;
    request.needStatus = false;
    EXPECT_EQ(encodedHex(request), "1C");
    EXPECT_TRUE(decode<algo::ExFactorAllReq>({}).needStatus);
}

TEST(RefDataStructBytes, UnsignedAndFloatFields) {
    algo::TimeSlot slot;
    // 4000000000 is 0xEE6B2800 and does not fit a signed 32-bit integer. It must go out as the
    // eight-byte kind 3 (head 53, tag 5), or it would read back negative.
    slot.slotType = 4000000000u;
    slot.isTrading = false;
    EXPECT_EQ(encodedHex(slot), "2C 53 00 00 00 00 EE 6B 28 00");
    const auto read = decode<algo::TimeSlot>(encode(slot));
    EXPECT_EQ(read.slotType, 4000000000u);
    EXPECT_FALSE(read.isTrading);
    EXPECT_TRUE(read.isEnabled);

    algo::DataAddSymbolField field;
    field.ratio = 0.0000005f;
    EXPECT_EQ(encodedHex(field), "");
    field.ratio = 0.5f;
    // Kind 4 is a four-byte float: 0.5f is 3F 00 00 00, and it is not widened to a double.
    EXPECT_EQ(encodedHex(field), "44 3F 00 00 00");
    EXPECT_EQ(decode<algo::DataAddSymbolField>(encode(field)).ratio, 0.5f);
}

TEST(RefDataStructBytes, AbsentAlwaysWrittenTimingPointReadsAsZero) {
    algo::MarketTimingNotify notify;
    notify.mst = algo::MST_AFTER_CLOSE;
    notify.eventTag = "s1_MST_AFTER_CLOSE";
    const Bytes body = hex("36 01 41");  // eventTag "A" alone
    kiv::ZelInputStream stream(body.data(), body.size());
    notify.readFrom(stream);
    EXPECT_EQ(notify.mst, algo::MST_OPEN);
    EXPECT_EQ(notify.eventTag, "A");
}

TEST(DataFieldStructBytes, BinaryDataPassesUnchanged) {
    algo::DataBaseRspBin reply;
    // 300 steps cover all 256 byte values, zero included, and exceed 255, the most a one-byte
    // length can state.
    for (int i = 0; i < 300; ++i) reply.binData.push_back(static_cast<char>(i));
    const std::string encoded = encodedHex(reply);
    EXPECT_EQ(encoded.substr(0, 14), "17 00 00 01 2C");  // tag 1, four-byte length 300
    EXPECT_EQ(decode<algo::DataBaseRspBin>(encode(reply)).binData, reply.binData);

    algo::DataBaseReq request;
    request.fields = "constIndex";
    // A text of up to 255 bytes uses kind 6 with a one-byte length: 36 is tag 3, and 0A counts the
    // ten letters.
    EXPECT_EQ(encodedHex(request), "36 0A 63 6F 6E 73 74 49 6E 64 65 78");
}

TEST(RefDataStructBytes, EnumerationTexts) {
    EXPECT_EQ(algo::toString(algo::MST_OPEN), "MST_OPEN");
    EXPECT_EQ(algo::toString(algo::MST_BEFORE_CLOSE), "MST_BEFORE_CLOSE");
    EXPECT_EQ(algo::toString(static_cast<algo::MarketStatus>(6)), "");
}

}  // namespace
}  // namespace protocol_test
