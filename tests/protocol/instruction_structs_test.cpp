// Strategy instructions, external-strategy notices, run-log and replay messages: the bytes their
// defaults encode to, required fields, the order instructions that share one layout, byte
// strings holding zeros, and their JSON texts.

#include <gtest/gtest.h>

#include "protocol/instruction.h"
#include "protocol/runlog.h"
#include "protocol/struct_model.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

// A macro and not a constant, so that the literal joins its neighbours at compile time: "45 "
// followed by it gives tag 4 as a double of eight zero bytes.
#define ZERO_DOUBLE "00 00 00 00 00 00 00 00"

// An integer zero shrinks to its head byte (2C is tag 2, type zero), but a double is written in
// full even at 0. 16 00 is an empty string at tag 1 and 19 0C an empty list. Enumerations need not
// start at zero: 10 01 is a level of 1. An empty text means that the struct leaves out every field
// at its default.
TEST(InstructionStructBytes, DefaultObjectsWriteOnlyRequiredAndAlwaysWrittenFields) {
    expectDefaultHex({
        {"16 00 2C 3C 45 " ZERO_DOUBLE " 9C", defaultHex<algo::PositionInstruction>},
        {"", defaultHex<algo::PositionInstructionList>},
        {"1C", defaultHex<algo::PositionInstructionKey>},
        {"3C 6C", defaultHex<algo::PositionPercentInstruction>},
        {"2C", defaultHex<algo::ForceSettlePosition>},
        {"19 0C", defaultHex<algo::StrategyFocusInstruments>},
        {"", defaultHex<algo::EVExternalReady>},
        {"00 01", defaultHex<algo::EVExternalMsg>},
        {"", defaultHex<algo::ExternalStrategyExit>},
        {"16 00 25 " ZERO_DOUBLE " 4C 5C 6C 86 00", defaultHex<algo::OrderQtyInstruction>},
        {"0C 2C", defaultHex<algo::OrderCancelInstruction>},
        {"10 01 2C 3C 66 00 7C", defaultHex<algo::RunLogMessage>},
        {"06 00 16 00", defaultHex<algo::LogMonitorReq>},
        {"", defaultHex<algo::LogMonitorRsp>},
        {"0C", defaultHex<algo::ReplayItem>},
        {"09 0C", defaultHex<algo::ReplayRsp>},
        {"06 00 19 0C 29 0C", defaultHex<algo::ReplayReq>},
    });
}

TEST(InstructionStructBytes, MissingRequiredFieldsAreReportedByTag) {
    expectEachRequiredTagReported<algo::RunLogMessage>(
        {{1, "10 01"}, {2, "2C"}, {3, "3C"}, {6, "66 00"}, {7, "7C"}});
    expectEachRequiredTagReported<algo::ReplayReq>({{0, "06 00"}, {1, "19 0C"}, {2, "29 0C"}});
    expectEachRequiredTagReported<algo::StrategyFocusInstruments>({{1, "19 0C"}});
    // The default bytes of this struct also end in 9C, which is not listed here: tag 9 is written
    // even at its default without being required on read. The same goes for 4C, 5C and 6C of
    // OrderQtyInstruction below.
    expectEachRequiredTagReported<algo::PositionInstruction>(
        {{1, "16 00"}, {2, "2C"}, {3, "3C"}, {4, "45 " ZERO_DOUBLE}});
    expectEachRequiredTagReported<algo::OrderQtyInstruction>(
        {{1, "16 00"}, {2, "25 " ZERO_DOUBLE}, {8, "86 00"}});
    expectEachRequiredTagReported<algo::ReplayRsp>({{0, "09 0C"}});
}

TEST(InstructionStructBytes, AlwaysWrittenEnumerationsSurviveResetAndReadAsTheirDefault) {
    algo::EVExternalMsg msg;
    msg.level = 4;
    msg.resetDefault();
    EXPECT_EQ(msg.level, 4);
    kiv::ZelInputStream empty(nullptr, 0);
    // Reading does what resetDefault does not: a level absent from the bytes goes back to its
    // default 1, so a reused object does not carry the old 4 into the next message.
    msg.readFrom(empty);
    EXPECT_EQ(msg.level, 1);

    algo::RunLogMessage log;
    log.level = 3;
    log.source = 2;
    log.content = "x";
    log.resetDefault();
    EXPECT_EQ(log.level, 3);
    EXPECT_EQ(log.source, 2);
    EXPECT_EQ(log.content, "");

    // piType and positionSide are required but not kept: a reset gives their defaults.
    algo::PositionInstruction instruction;
    instruction.piType = algo::PI_EXIT;
    instruction.tif = algo::TIF_DAY;
    instruction.resetDefault();
    EXPECT_EQ(instruction.piType, algo::PI_NONE);
    EXPECT_EQ(instruction.tif, algo::TIF_DAY);

    algo::ReplayItem item;
    // The default of enable is true, so false has to be written, as 4C (tag 4, type zero). Leaving
    // it out as just another zero would make the reader take it for true, as the last check shows.
    item.enable = false;
    EXPECT_EQ(encodedHex(item), "0C 4C");
    EXPECT_FALSE(decode<algo::ReplayItem>(encode(item)).enable);
    EXPECT_TRUE(decode<algo::ReplayItem>(hex("0C")).enable);
}

TEST(InstructionStructBytes, OrderInstructionsShareOneLayout) {
    algo::OrderQtyInstruction qty;
    qty.symbol = "600000.SH";
    // 2.5 is exact in binary, so the comparisons below can ask for equality.
    qty.qty = 2.5;
    qty.orderSide = algo::OS_SELL;
    qty.positionEffect = algo::PE_CLOSE;
    qty.tif = algo::TIF_DAY;
    qty.externalOrderID = "e1";
    const Bytes bytes = encode(qty);
    // The same bytes are read as each of the other two types; tag 2 is called qty, value or
    // percent, but stays a double. A tag or type changed in one of the three structs breaks this.
    const auto value = decode<algo::OrderValueInstruction>(bytes);
    EXPECT_EQ(value.value, 2.5);
    EXPECT_EQ(value.orderSide, algo::OS_SELL);
    EXPECT_EQ(value.externalOrderID, "e1");
    // Encoding again also covers the fields not checked one by one, such as symbol and tif.
    EXPECT_EQ(encode(value), bytes);
    const auto percent = decode<algo::OrderPercentInstruction>(bytes);
    EXPECT_EQ(percent.percent, 2.5);
    EXPECT_EQ(encode(percent), bytes);
}

TEST(InstructionStructBytes, LongStringsHoldingZeroBytesSurvive) {
    algo::ReplayItem item;
    // Zeros stand at every seventh position from the first on, so code that treats the data as a C
    // string would cut it at once.
    for (int i = 0; i < 300; ++i) item.data += static_cast<char>(i % 7 == 0 ? 0 : i);
    const std::string encoded = encodedHex(item);
    // 300 bytes do not fit a one-byte length, so the type is 7 instead of 6 and four length bytes
    // follow: 00 00 01 2C is 300. Six bytes in hex with five spaces make the 17 characters.
    EXPECT_EQ(encoded.substr(0, 17), "0C 27 00 00 01 2C");  // four-byte length head
    EXPECT_EQ(decode<algo::ReplayItem>(encode(item)).data, item.data);
}

TEST(InstructionStructJson, KeysFollowTheFieldNames) {
    // These two compare the whole text, so spacing and key order count; the checks below parse the
    // JSON first.
    EXPECT_EQ(algo::ExternalStrategyExit().writeToJsonString(), "{ \"code\": 0, \"msg\": \"\" }");
    EXPECT_EQ(algo::AnalyzerTimer().writeToJsonString(), "{ \"analyzerName\": \"\" }");
    // The two structs spell this key differently, Id here and ID below. JSON keys are
    // case-sensitive, so making the member names uniform would change the output.
    EXPECT_TRUE(
        parseJson(algo::PositionInstruction().writeToJsonString()).isMember("externalOrderId"));
    EXPECT_TRUE(
        parseJson(algo::OrderCancelInstruction().writeToJsonString()).isMember("externalOrderID"));

    algo::StrategyFocusInstruments focus;
    focus.symbols = {"a", "b"};
    focus.analyzerSymbols["main"] = {"c"};
    const Json::Value json = parseJson(focus.writeToJsonString());
    EXPECT_EQ(json["symbols"][1].asString(), "b");
    EXPECT_EQ(json["analyzerSymbols"]["main"][0].asString(), "c");
}

TEST(InstructionStructJson, EnumerationTexts) {
    EXPECT_EQ(algo::toString(algo::PI_TARGET), "PI_TARGET");
    EXPECT_EQ(algo::toString(algo::PL_NONE), "PL_NONE");
    EXPECT_EQ(algo::toString(algo::PL_BID10), "PL_BID10");
    EXPECT_EQ(algo::toString(static_cast<algo::PriceList>(105)), "PL_ASK5");
    // A number without an enumerator gives an empty text and no error, as with 11 here and 3
    // below.
    EXPECT_EQ(algo::toString(static_cast<algo::PriceList>(11)), "");
    EXPECT_EQ(algo::toString(static_cast<algo::PositionInstructionType>(3)), "");
}

}  // namespace
}  // namespace protocol_test
