// Exact bytes of the generated structs: the worked examples of their catalogues, the fields
// written at every write, the precision a decoded struct keeps, and what reading into a used
// object leaves behind.

#include <gtest/gtest.h>

#include <functional>

#include "framework/codec/zel_exception.h"
#include "framework/event/ev_payloads.h"
#include "protocol/bar.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/struct_hex.h"
#include "tests/protocol/fixture.h"

namespace protocol_test {
namespace {

// A struct appears with its A and B marks even when it has no content, as in "0A 0B". An Order
// repeats the bytes of a default BaseOrder inside tag 1, and an OrderUpdate nests that Order in
// turn. A change to BaseOrder's defaults therefore alters several rows.
TEST(StructBytes, DefaultObjectsWriteOnlyRequiredNestedAndAlwaysWrittenFields) {
    const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
        {"", [] { return encodedHex(algo::Quote()); }},
        {"", [] { return encodedHex(algo::KBar()); }},
        {"", [] { return encodedHex(algo::QuoteGroupEnd()); }},
        {"", [] { return encodedHex(algo::OverallPosition()); }},
        {"", [] { return encodedHex(kiv::EVEmpty()); }},
        {"", [] { return encodedHex(kiv::EVHeartBeat()); }},
        {"16 00 2C 3C 4C", [] { return encodedHex(algo::BaseOrder()); }},
        {"1A 16 00 2C 3C 4C 0B 2C 3C 6C", [] { return encodedHex(algo::Order()); }},
        {"1A 16 00 2C 3C 4C 0B", [] { return encodedHex(algo::Execution()); }},
        {"1C 2A 1A 16 00 2C 3C 4C 0B 2C 3C 6C 0B 3C 4A 1A 16 00 2C 3C 4C 0B 0B",
         [] { return encodedHex(algo::OrderUpdate()); }},
        {"16 00 2C 3C 4C 5C 65 00 00 00 00 00 00 00 00", [] { return encodedHex(algo::OrderNewReq()); }},
        {"16 00 2C 3C 4C FC 11 FC 12 FC 15", [] { return encodedHex(algo::ExternalOrderExecutionReport()); }},
        {"16 00 2C 3C 4C FC 11 FC 12 FC 15 FC 17", [] { return encodedHex(algo::ExternalOrderStatusUpdate()); }},
        {"16 00", [] { return encodedHex(algo::OrderCancelReq()); }},
        {"4C 5C 6C", [] { return encodedHex(algo::OpenPosition()); }},
        {"4C 5C 6C", [] { return encodedHex(algo::ClosedPosition()); }},
        {"0A 0B", [] { return encodedHex(algo::QuotePersistence()); }},
        {"1C", [] { return encodedHex(algo::KBarReq()); }},
        {"3C", [] { return encodedHex(algo::KBarSetReq()); }},
        {"0C", [] { return encodedHex(algo::BarInterval()); }},
        {"0A 0B 3C", [] { return encodedHex(algo::BarPersistence()); }},
        {"2C", [] { return encodedHex(algo::KBarTimingNotifyReq()); }},
        {"0A 0B", [] { return encodedHex(algo::CeilFloorPersistence()); }},
        {"0A 3C 0B", [] { return encodedHex(algo::KBarSetReqForward()); }},
        {"2A 0B 3A 0B", [] { return encodedHex(algo::BarPersistenceLocal()); }},
        {"1A 0B", [] { return encodedHex(algo::KBarTimingNotify()); }},
        {"50 02 7A 0B F6 C8 00", [] { return encodedHex(idltest::Fixture()); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].second(), cases[i].first) << "case " << i;
}

TEST(StructBytes, WorkedExamples) {
    algo::OrderAmendReq amend;
    amend.price = 10.5;
    amend.qty = 200;
    // The untouched required string still comes first as "16 00". 10.5 is the double 40 25 00 00
    // 00 00 00 00 at tag 2, and 200 is 40 69 00 00 00 00 00 00 at tag 3.
    EXPECT_EQ(encodedHex(amend), "16 00 25 40 25 00 00 00 00 00 00 35 40 69 00 00 00 00 00 00");

    algo::KBarSetReqForward forward;
    // The largest unsigned 32-bit value. Written as a signed 32-bit integer it would be -1, so it
    // takes eight bytes with the upper four zero.
    forward.requestId = 4294967295u;
    EXPECT_EQ(encodedHex(forward), "0A 3C 0B 13 00 00 00 00 FF FF FF FF");
    EXPECT_EQ(decode<algo::KBarSetReqForward>(encode(forward)).requestId, 4294967295u);

    algo::SymbolMarketNotify notify;
    // True is the default here, so false is the value that is written and true the one that is
    // left out.
    notify.enable = false;
    EXPECT_EQ(encodedHex(notify), "2C");
    notify.enable = true;
    EXPECT_EQ(encodedHex(notify), "");
    EXPECT_TRUE(decode<algo::SymbolMarketNotify>({}).enable);

    algo::KBarCeilFloor limits;
    limits.ceil = 1.5;
    // Tag 20 does not fit the four bits of a head byte. F5 marks a double whose tag follows as 14
    // in hexadecimal, and then come the eight bytes of 1.5.
    EXPECT_EQ(encodedHex(limits), "F5 14 3F F8 00 00 00 00 00 00");
}

TEST(StructBytes, DoublesAreComparedWithTheirDefaultWithinOneMillionth) {
    algo::Quote quote;
    quote.bid = 0.0000005;
    EXPECT_EQ(encodedHex(quote), "");
    // The small difference is lost for good: the reader finds no field and returns exactly 0.0.
    EXPECT_EQ(decode<algo::Quote>(encode(quote)).bid, 0.0);
    // Exactly one millionth is no longer within the tolerance, since the comparison is strict, so
    // the field is written.
    quote.bid = 0.000001;
    EXPECT_NE(encodedHex(quote), "");

    idltest::Fixture fixture;  // ratio defaults to 1.0
    // Taken before any change, because even a default Fixture writes bytes of its own. The checks
    // below compare against these.
    const std::string base = encodedHex(fixture);
    fixture.ratio = 1.0000004;
    EXPECT_EQ(encodedHex(fixture), base);
    fixture.ratio = 0.0;
    // Ratio has tag 1, so its nine bytes go in front of the others, the first of which has tag 5.
    EXPECT_EQ(encodedHex(fixture), "15 00 00 00 00 00 00 00 00 " + base);
}

TEST(StructBytes, DecodedPrecisionIsKeptForTheNextEncoding) {
    // bid 1.25 and ask -300 compressed with 2 decimals; a bid ladder level with 3 decimals.
    const Bytes wire = hex("2E 21 7D 3E 22 8A D0 F9 17 00 01 0A 1E 32 04 D2 0B");
    // In a compressed value the byte after the head gives the decimals in its high half and the
    // byte count in its low half. 21 7D is one byte, 125, with 2 decimals: 1.25. 22 8A D0 is the
    // signed two-byte -30000, which gives -300. 32 04 D2 is 1234 with 3 decimals: 1.234.
    const auto quote = decode<algo::Quote>(wire);
    EXPECT_EQ(quote.precision, 2);
    EXPECT_DOUBLE_EQ(quote.bid, 1.25);
    EXPECT_DOUBLE_EQ(quote.ask, -300.0);
    ASSERT_EQ(quote.bids.size(), 1u);
    // Precision belongs to each struct, so the level keeps 3 decimals inside a quote that has 2.
    EXPECT_EQ(quote.bids[0].precision, 3);
    EXPECT_DOUBLE_EQ(quote.bids[0].quantity, 1.234);
    // Encoding again must give the same bytes, which works only if both precisions survived the
    // decode. The next check asks the same of a copied quote.
    EXPECT_EQ(encode(quote), wire);
    EXPECT_EQ(encode(algo::Quote(quote)), wire);

    algo::Quote fresh;
    fresh.bid = 1.25;
    // A quote that was not decoded has no precision to reuse, so the same 1.25 goes out as a plain
    // eight-byte double.
    EXPECT_EQ(encodedHex(fresh), "25 3F F4 00 00 00 00 00 00");
}

TEST(StructBytes, ReadingIntoAUsedObject) {
    algo::Order order;
    order.baseOrder.symbol = "IF2401";
    order.orderType = algo::OT_LIMIT;
    order.ordStatus = algo::OST_NEW;
    order.tif = algo::TIF_DAY;
    order.message = "old";
    // Only cumQty (tag 4) = 5.0: absent enumerations read as 0, the absent nested base order
    // stays, the absent string is reset.
    const Bytes body = hex("45 40 14 00 00 00 00 00 00");
    kiv::ZelInputStream stream(body.data(), body.size());
    // BaseOrder has a required field of its own, yet this body passes: the check belongs to
    // reading that struct, and here none is present to be read.
    order.readFrom(stream);
    EXPECT_EQ(order.orderType, 0);
    EXPECT_EQ(order.ordStatus, 0);
    EXPECT_EQ(order.tif, 0);
    EXPECT_EQ(order.baseOrder.symbol, "IF2401");
    EXPECT_EQ(order.message, "");
    EXPECT_EQ(order.cumQty, 5.0);

    idltest::Fixture fixture;
    fixture.kind = 9;
    // F6 C8 is a string at tag 200, far above kind's tag 5, so the reader passes kind's place
    // without finding it.
    const Bytes far = hex("F6 C8 01 41");
    kiv::ZelInputStream fixtureStream(far.data(), far.size());
    fixture.readFrom(fixtureStream);
    EXPECT_EQ(fixture.kind, 2);  // an always-written field reads as its declared default
    EXPECT_EQ(fixture.far, "A");
}

// A symbol id is of one process: never on the wire or in a text, and a record read or reset
// never keeps the id of the one it replaced, so no table finds another symbol's entry by it.
TEST(StructBytes, LocalMembersStayOffTheWireAndGoWithEveryRead) {
    algo::Quote quote;
    quote.symbol = "600000.CS";
    quote.bid = 1.25;
    // Copied before the id is set, so the two quotes differ in symbolId alone and any difference
    // in bytes or text comes from it.
    algo::Quote stamped = quote;
    stamped.symbolId = 7;
    EXPECT_EQ(encode(stamped), encode(quote));
    EXPECT_EQ(stamped.writeToJsonString(), quote.writeToJsonString());

    algo::Quote used;
    used.symbol = "000001.CS";
    used.symbolId = 9;
    const Bytes wire = encode(quote);
    kiv::ZelInputStream stream(wire.data(), wire.size());
    // The wire carries no id, so the old 9 would survive unless the read itself clears it. A table
    // lookup by 9 would then find the entry of 000001.CS for a record that is now 600000.CS.
    used.readFrom(stream);
    EXPECT_EQ(used.symbol, "600000.CS");
    EXPECT_EQ(used.symbolId, 0u);
    stamped.resetDefault();
    EXPECT_EQ(stamped.symbolId, 0u);

    // Bars in a list are read through a run, element after element.
    algo::KBarList bars;
    bars.data.resize(2);
    bars.data[0].symbol = "600000.CS";
    bars.data[1].symbol = "000001.CS";
    algo::KBarList usedBars;
    // The target already has as many elements as the list to be read. If the read filled them in
    // place without clearing them, ids 3 and 4 would remain.
    usedBars.data.resize(2);
    usedBars.data[0].symbolId = 3;
    usedBars.data[1].symbolId = 4;
    const Bytes list = encode(bars);
    kiv::ZelInputStream listStream(list.data(), list.size());
    usedBars.readFrom(listStream);
    // Asserted rather than expected, because the lines below index both elements.
    ASSERT_EQ(usedBars.data.size(), 2u);
    EXPECT_EQ(usedBars.data[1].symbol, "000001.CS");
    EXPECT_EQ(usedBars.data[0].symbolId, 0u);
    EXPECT_EQ(usedBars.data[1].symbolId, 0u);
}

TEST(StructBytes, ListsAtDifferentTagsDoNotMix) {
    algo::HistoryOrderRsp history;
    history.orders.resize(2);
    // The two list fields have different tags, so each reader skips the other's list as an unknown
    // field and keeps its own empty. Nothing is thrown, and a mix-up of these message types shows
    // only as missing orders.
    EXPECT_TRUE(decode<algo::OrderList>(encode(history)).orders.empty());
    algo::OrderList list;
    list.orders.resize(1);
    EXPECT_TRUE(decode<algo::HistoryOrderRsp>(encode(list)).orders.empty());

    algo::HistoryOpenPositionRsp open;
    open.openPositions.resize(1);
    EXPECT_TRUE(decode<algo::OpenPositionList>(encode(open)).openPositions.empty());
}

TEST(StructBytes, BooleansReadAnyNonZeroByteAsTrue) {
    // F0 13 05 is a one-byte 5 at tag 19, and the reader tests it against zero, not against 1. FC
    // 13 is the zero marker at the same tag.
    EXPECT_TRUE(decode<algo::Quote>(hex("F0 13 05")).stale);
    EXPECT_FALSE(decode<algo::Quote>(hex("FC 13")).stale);
}

TEST(StructBytes, MissingRequiredFieldNamesTheLowestTag) {
    try {
        decode<algo::BaseOrder>({});
        // FAIL leaves the test function at once, so the check after the catch block runs only when
        // the expected exception came.
        FAIL() << "decoded without required fields";
    } catch (const kiv::ZelDecodeRequireNotExist& error) {
        // An empty body misses several fields. The lowest tag is the one reported, since the
        // fields are read in tag order and the first gap throws.
        EXPECT_STREQ(error.what(), "require field not exist, tag: 1");
    }
    // The body has tags 1 and 3 but neither of the nested structs at tags 2 and 4. Unlike the base
    // order of an Order, these cannot both be left out.
    EXPECT_THROW(decode<algo::OrderUpdate>(hex("1C 3C")), kiv::ZelDecodeRequireNotExist);
}

TEST(StructBytes, EnumerationTexts) {
    EXPECT_EQ(algo::toString(algo::PS_LONG), "PS_LONG");
    EXPECT_EQ(algo::toString(algo::TIF_DAY), "TIF_DAY");
    EXPECT_EQ(algo::toString(algo::EXEC_REPLACE), "EXEC_REPLACE");
    // Cast from a number to pin the value itself: 14 must stay EXEC_RESTATED, whatever the order
    // of the enumerators. The last two checks use numbers without a name.
    EXPECT_EQ(algo::toString(static_cast<algo::ExecType>(14)), "EXEC_RESTATED");
    EXPECT_EQ(algo::toString(algo::OST_ACCEPTED_FOR_BIDDING), "OST_ACCEPTED_FOR_BIDDING");
    EXPECT_EQ(algo::toString(algo::PE_CLOSE_YESTERDAY), "PE_CLOSE_YESTERDAY");
    EXPECT_EQ(algo::toString(algo::KBT_BIN_GROUP_COMPRESS), "KBT_BIN_GROUP_COMPRESS");
    EXPECT_EQ(algo::toString(static_cast<algo::TimeInForce>(9)), "");
    EXPECT_EQ(algo::toString(static_cast<algo::OrderSide>(-1)), "");
}

}  // namespace
}  // namespace protocol_test
