// The factor service's messages: golden bytes of the requests, the written-when rules of the row
// groups the cache stores, and the result helpers.

#include <gtest/gtest.h>

#include "data/cache/factor_messages.h"
#include "protocol/factor.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

TEST(FactorStructBytes, RequestsAndRowGroups) {
    algo::FactorDataReq request;
    // Encoded before any field is set, so that the first case below shows the defaults.
    const std::string defaultRequest = encodedHex(request);
    request.compressType = 2;
    request.startDate = 20240102;
    request.endDate = 20240105;
    request.symbols = {"A"};
    request.factors = {"f"};
    algo::FactorDataByNumReq byNum;
    byNum.symbolSets = {{"CS.SET", 0}};
    algo::FieldValue texts;
    texts.stringValues = {"x"};
    algo::FieldFrame frame;
    frame.values = {texts};
    frame.stamp = 5;

    // Empty lists and zero dates are left out, while compressType is written even at 0, as 5C (tag
    // 5, type zero). In the filled request 12 01 34 D6 E6 is tag 1 as a four-byte integer,
    // 20240102. In byNum the map entry keeps its zero value as the closing 1C.
    const std::pair<std::string, std::string> cases[] = {
        {defaultRequest, "0A 0B 5C"},                         // clientInfo struct, compressType 0
        {encodedHex(request),
         "0A 0B 12 01 34 D6 E6 22 01 34 D6 E9 39 00 01 06 01 41 49 00 01 06 01 66 50 02"},
        {encodedHex(byNum), "0A 0B 1C 78 00 01 06 06 43 53 2E 53 45 54 1C"},  // no tag 6
        {encodedHex(texts), "39 00 01 06 01 78"},             // only tag 3
        {encodedHex(frame), "29 00 01 0A 39 00 01 06 01 78 0B 30 05"},
        {encodedHex(algo::FieldFrame()), ""},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);

    const auto read = decode<algo::FieldValue>(encode(texts));
    EXPECT_TRUE(read.doubleValues.empty() && read.intValues.empty());
    // Decoding no bytes at all succeeds only because this struct has no required field.
    const auto reply = decode<algo::FactorDataRsp>({});
    EXPECT_EQ(reply.compressType, 0);
    EXPECT_TRUE(reply.data.empty());
}

TEST(FactorStructBytes, CompactResultHelpers) {
    algo::CompactFactorField result;
    // The names "f" and "t" are created with nothing beneath them, and a result like that still
    // counts as empty.
    result.seriesFields["f"];
    result.tableFields["t"];
    EXPECT_TRUE(Tavrin::is_compact_field_empty(result));
    // One symbol under a field name is enough to make the result non-empty, even without values.
    result.tableFields["t"]["600000.SH"];
    EXPECT_FALSE(Tavrin::is_compact_field_empty(result));

    Tavrin::binToObj({}, result);  // empty bytes: untouched
    EXPECT_EQ(result.tableFields.size(), 1u);

    algo::CompactFactorField source;
    source.seriesFields["pe"]["600000.SH"].values.resize(1);
    source.seriesFields["pe"]["600000.SH"].values[0].value = 1.5;
    // Bytes that are not empty replace the old content: the source has no tableFields, so the "t"
    // entry must go.
    Tavrin::binToObj(encode(source), result);
    EXPECT_TRUE(result.tableFields.empty());
    // This has to stop the test first, because operator[] on the next line would insert a missing
    // "pe".
    ASSERT_EQ(result.seriesFields.count("pe"), 1u);
    EXPECT_EQ(result.seriesFields["pe"]["600000.SH"].values.at(0).value, 1.5);
}

}  // namespace
}  // namespace protocol_test
