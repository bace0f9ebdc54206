// Strategy configuration and state, back-test parameters and results: the bytes their defaults
// encode to (required, nested and always-written fields), fields with non-zero defaults, and
// what a read into a used object keeps.

#include <gtest/gtest.h>

#include "protocol/backtest_result.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

// The macros build on one another by joining adjacent string literals, so the spaces at the joins
// matter: toHex puts exactly one space between bytes, and the comparison is textual.
#define ZERO_DOUBLE "00 00 00 00 00 00 00 00"
// Tag 4 holds the one-byte value 1 and tag 5 the zero marker. FA 15 opens a nested struct at tag
// 21: a high half of F means that the tag follows in its own byte. Inside it is one zero at tag 2.
#define DEFAULT_STATIC_CONF "40 01 5C FA 15 2C 0B"
// Nested structs at tags 0, 1 and 2. The last one holds the same bytes as a default
// StrategyDynamicRun, "1C FC 19".
#define DEFAULT_STRATEGY_INFO "0A " DEFAULT_STATIC_CONF " 0B 1A 0B 2A 1C FC 19 0B"
// An empty string at tag 1, an empty list at tag 2 (29, then its count 0C) and an empty string at
// tag 3. All three are required, so they appear even when empty.
#define DEFAULT_PARAM "16 00 29 0C 36 00"
#define DEFAULT_TOTAL "06 00 15 " ZERO_DOUBLE " 25 " ZERO_DOUBLE " 35 " ZERO_DOUBLE
#define DEFAULT_INSTANCE "0A " DEFAULT_STRATEGY_INFO " 0B 1A 0B 2A " DEFAULT_TOTAL " 0B 3A " DEFAULT_PARAM " 0B"

// Because the larger structs reuse the macros of those they contain, a changed default in one
// nested struct shows up in several rows. The failure message gives the row's index, counted from
// zero.
TEST(StrategyStructBytes, DefaultObjectsWriteOnlyRequiredNestedAndAlwaysWrittenFields) {
    expectDefaultHex({
        {DEFAULT_STATIC_CONF, defaultHex<algo::StrategyStaticConf>},
        {"16 00 2C 7C", defaultHex<algo::JsonFieldDesc>},
        {"16 00 26 00 30 01 40 01 5C", defaultHex<algo::AnalyzerTemplate>},
        {"", defaultHex<algo::AnalyzerParam>},
        {"0C", defaultHex<algo::SymbolPosition>},
        {"0A 0C 0B 1A 0C 0B", defaultHex<algo::SymbolPositionList>},
        {"1C FC 19", defaultHex<algo::StrategyDynamicRun>},
        {DEFAULT_STRATEGY_INFO, defaultHex<algo::StrategyInfo>},
        {"1A " DEFAULT_STRATEGY_INFO " 0B", defaultHex<algo::StrategyInstanceCreateReq>},
        {"1C", defaultHex<algo::ExecuteDriver>},
        {"16 00", defaultHex<algo::StrategyId>},
        {DEFAULT_PARAM, defaultHex<algo::BackTestParam>},
        {"06 00 1A " DEFAULT_PARAM " 0B", defaultHex<algo::BackTestInfo>},
        {"06 00 16 00 20 01 3A 0B 4A " DEFAULT_PARAM " 0B", defaultHex<algo::BackTestCreateReq>},
        {"", defaultHex<algo::BackTestRunInfo>},
        {"06 00 1A 0B", defaultHex<algo::BackTestStateUpdate>},
        {DEFAULT_TOTAL, defaultHex<algo::BTResultTotal>},
        {DEFAULT_INSTANCE, defaultHex<algo::BackTestInstance>},
        {"09 0C", defaultHex<algo::BackTestInstanceList>},
        {"16 00 2A " DEFAULT_PARAM " 0B 3A 0B 5A " DEFAULT_TOTAL " 0B", defaultHex<algo::BackTestRecord>},
        {"2A 0B 3A 4C 5C 6C 0B 4A 4C 5C 6C 0B 5A 0C 0B 6A 0C 0B 7A 0C 0B 9A 0B",
         defaultHex<algo::BackTestDailyUpdate>},
        {"06 00 2A " DEFAULT_PARAM " 0B 4A 0B", defaultHex<algo::BackTestOrderDailyRsp>},
    });
}

TEST(StrategyStructBytes, NonZeroDefaultsAreWrittenOnlyWhenTheyDiffer) {
    algo::StrategyStaticConf conf;
    // Zero differs from the default of 300, so it has to be sent: FC 11 is the zero marker at tag
    // 17. Left out, it would read back as 300. It lands between tags 5 and 21 because fields are
    // written in tag order.
    conf.recordInterval = 0;
    EXPECT_EQ(encodedHex(conf), "40 01 5C FC 11 FA 15 2C 0B");
    EXPECT_EQ(decode<algo::StrategyStaticConf>(encode(conf)).recordInterval, 0);
    EXPECT_EQ(decode<algo::StrategyStaticConf>({}).recordInterval, 300);

    algo::JsonFieldDesc desc;
    desc.visible = false;
    EXPECT_EQ(encodedHex(desc), "16 00 2C 5C 7C");
    EXPECT_FALSE(decode<algo::JsonFieldDesc>(encode(desc)).visible);
    // The same body without 5C, the byte for visible, gives back true, so an absent flag means its
    // declared default and not false.
    EXPECT_TRUE(decode<algo::JsonFieldDesc>(hex("16 00 2C 7C")).visible);

    algo::StrategyDynamicRun run;
    run.positionSnap = false;
    EXPECT_EQ(encodedHex(run), "1C FC 19 FC 1B");
    EXPECT_FALSE(decode<algo::StrategyDynamicRun>(encode(run)).positionSnap);
    EXPECT_TRUE(decode<algo::StrategyDynamicRun>({}).positionSnap);

    algo::BackTestRunInfo runInfo;
    // An empty body still yields state 1, the declared default.
    EXPECT_EQ(decode<algo::BackTestRunInfo>({}).state, 1);
    runInfo.state = 5;
    EXPECT_EQ(encodedHex(runInfo), "00 05");

    algo::BackTestInfo info;
    info.needModifyParam = true;
    EXPECT_EQ(encodedHex(info), "06 00 1A " DEFAULT_PARAM " 0B 20 01");

    algo::BackTestInstance instance;
    instance.flag = false;
    // The flag defaults to true, so only false costs a byte. At tag 4 it follows the four nested
    // structs.
    EXPECT_EQ(encodedHex(instance), DEFAULT_INSTANCE " 4C");
}

TEST(StrategyStructBytes, ReadingIntoAUsedObject) {
    algo::StrategyStaticConf conf;
    conf.type = algo::ST_MULITI_EXTERNAL;
    conf.lang = algo::SL_JAVA;
    conf.prepareData.priceMode = 2;
    conf.name = "old";
    // Only id "A": the always-written enumerations read as their defaults, the absent nested
    // prepareData stays.
    const Bytes body = hex("06 01 41");
    kiv::ZelInputStream stream(body.data(), body.size());
    conf.readFrom(stream);
    EXPECT_EQ(conf.type, algo::ST_SINGLE_INTERNAL);
    EXPECT_EQ(conf.lang, algo::SL_GENERIC);
    EXPECT_EQ(conf.prepareData.priceMode, 2);
    EXPECT_EQ(conf.name, "");
    EXPECT_EQ(conf.id, "A");
}

TEST(StrategyStructBytes, RequiredTagsStartingAtOne) {
    // A tag-0 string alone: no field has tag 0, and tag 1 is required.
    expectEachRequiredTagReported<algo::BackTestFromStrategy>({{1, "16 01 41"}});
    // Each pass leaves out one entry. Without the second, the body is "16 00 36 00", and the
    // reader must report tag 2 when it meets tag 3 instead of taking the string there for the
    // list.
    expectEachRequiredTagReported<algo::BackTestParam>({{1, "16 00"}, {2, "29 0C"}, {3, "36 00"}});
    EXPECT_THROW(decode<algo::BackTestParam>(hex("06 01 41")), kiv::ZelDecodeRequireNotExist);
    // The only field sits at tag 0, so dropping it leaves an empty body, which must still fail.
    expectEachRequiredTagReported<algo::BackTestInstanceList>({{0, "09 0C"}});
}

TEST(StrategyStructBytes, EnumerationTexts) {
    EXPECT_EQ(algo::toString(algo::ST_MULITI_INTERNAL), "ST_MULITI_INTERNAL");
    // Numbers without an enumerator, whether below, above or negative, give an empty text rather
    // than an error.
    EXPECT_EQ(algo::toString(static_cast<algo::StrategyType>(0)), "");
    EXPECT_EQ(algo::toString(algo::SL_CSHARP), "SL_CSHARP");
    EXPECT_EQ(algo::toString(algo::SS_ERROR), "SS_ERROR");
    EXPECT_EQ(algo::toString(static_cast<algo::StrategyState>(7)), "");
    EXPECT_EQ(algo::toString(algo::SPS_PENDING_RUN), "SPS_PENDING_RUN");
    EXPECT_EQ(algo::toString(static_cast<algo::StrategyProcState>(-1)), "");
}

}  // namespace
}  // namespace protocol_test
