// JSON and text forms of the generated structs: exact renderings, masking of secrets at every
// depth, and agreement between the tree (writeToJson) and the direct text (writeToJsonString).

#include <gtest/gtest.h>

#include <locale>
#include <sstream>

#include "framework/codec/struct_json.h"
#include "framework/util/rz_json.h"
#include "protocol/bar.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/struct_model.h"
#include "support/samples.h"
#include "tests/protocol/fixture.h"

namespace protocol_test {
namespace {

// The longer way to the text: first a JSON tree, then its rendering. Tests run it beside
// writeToJsonString, which builds the text directly, because the two must agree.
template <typename T>
std::string treeText(const T& value) {
    return kiv::RZ_Json::toText(value.writeToJson());
}

TEST(StructJson, DirectTextFollowsTheWritersSpacing) {
    // The whole text is compared here, so the spaces inside the braces and after each colon count
    // as part of the format.
    EXPECT_EQ(algo::QuoteGroupTimer().writeToJsonString(), "{ \"timeExch\": 0, \"name\": \"\" }");

    algo::BarInterval interval;
    const std::string text = interval.writeToJsonString();
    // An empty map keeps both inner spaces, one from each brace. An empty list does the same in
    // the tree's text below.
    EXPECT_NE(text.find("\"timeRanges\": {  }"), std::string::npos) << text;
    // Given with "b" first, the entries come out sorted by key, so the text does not depend on the
    // order of insertion.
    interval.timeRanges = {{"b", "2"}, {"a", "1"}};
    EXPECT_NE(interval.writeToJsonString().find("\"timeRanges\": { \"a\": \"1\", \"b\": \"2\" }"),
              std::string::npos);
    EXPECT_NE(treeText(algo::KBarList()).find("\"data\": [  ]"), std::string::npos);
}

TEST(StructJson, NumbersStringsAndFlags) {
    algo::KBar bar;
    bar.high = 100.0;
    bar.low = -0.25;
    // Numbers are rounded to six decimals: 1e-7 becomes a plain 0 with no exponent, and 0.1234567
    // becomes 0.123457.
    bar.open = 1e-7;
    bar.close = 0.1234567;
    // 2^53 + 1 is the first whole number that a double cannot hold. It passes through one and
    // comes out as 9007199254740992, one less than was stored.
    bar.timeStop = (int64_t{1} << 53) + 1;
    bar.tradeDate = 20240102;
    bar.symbol = std::string("a\tb/c\x01\"");
    const std::string expected[] = {
        "\"high\": 100",          "\"low\": -0.25",
        "\"open\": 0",            "\"close\": 0.123457",
        "\"timeStop\": 9007199254740992", "\"tradeDate\": 20240102",
        "\"symbol\": \"a\\tb\\/c\\u0001\\\"\"", "\"isSuspended\": 0",
    };
    for (const std::string& text : {bar.writeToJsonString(), treeText(bar)}) {
        for (const std::string& part : expected) EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }

    algo::Quote quote;
    quote.stale = true;
    quote.bids.resize(2);
    const Json::Value json = parseJson(quote.writeToJsonString());
    // Parsed back, the flag has to be usable as a boolean, and the empty ask ladder has to count
    // as a list of no elements.
    EXPECT_TRUE(json["stale"].asBool());
    EXPECT_EQ(json["bids"].size(), 2u);
    EXPECT_EQ(json["asks"].size(), 0u);
}

TEST(StructJson, LongsBeyondTheSixtyFourBitDoubleRangeKeepTheirValue) {
    algo::KBar bar;
    bar.timeStop = INT64_MAX;  // 2^63 as a double: no 64-bit integer holds it
    for (const std::string& text : {bar.writeToJsonString(), treeText(bar)}) {
        EXPECT_NE(text.find("\"timeStop\": 9223372036854775808"), std::string::npos) << text;
    }
    // -2^63 is a power of two, so the double holds it exactly and, unlike the maximum, it prints
    // unchanged.
    bar.timeStop = INT64_MIN;
    EXPECT_NE(bar.writeToJsonString().find("\"timeStop\": -9223372036854775808"), std::string::npos);
}

TEST(StructJson, SecretsAreMaskedAtEveryDepth) {
    idltest::Fixture fixture;
    fixture.login = {};
    fixture.login.user = "u0";
    // All three passwords share the beginning "hunter2", so one search of the text finds a leak at
    // any depth.
    fixture.login.password = "hunter2-top";
    idltest::Credentials element;
    element.password = "hunter2-list";
    fixture.logins = {element, element};
    idltest::Credentials mapped;
    mapped.password = "hunter2-map";
    fixture.byName = {{"k", mapped}};
    for (const std::string& text : {fixture.writeToJsonString(), treeText(fixture)}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        const Json::Value json = parseJson(text);
        EXPECT_EQ(json["login"]["password"].asString(), kiv::idl::kMaskText);
        // The user name beside the password must stay readable: masking works field by field and
        // does not hide the whole struct.
        EXPECT_EQ(json["login"]["user"].asString(), "u0");
        EXPECT_EQ(json["logins"][1]["password"].asString(), kiv::idl::kMaskText);
        EXPECT_EQ(json["byName"]["k"]["password"].asString(), kiv::idl::kMaskText);
    }
    // The mask stands also for an empty password, so the text never tells whether one is set.
    EXPECT_EQ(parseJson(treeText(idltest::Credentials()))["password"].asString(),
              kiv::idl::kMaskText);
}

TEST(StructJson, IntegerKeyedMapsUseDecimalKeys) {
    idltest::Fixture fixture;
    // 2^40 needs more than 32 bits but is exact as a double, so a value cut to an int would show.
    // The key -5 checks that the sign is kept.
    fixture.byDate = {{20240102, int64_t{1} << 40}, {-5, 3}};
    fixture.nested[7]["x"] = {1, 2};
    const Json::Value json = parseJson(fixture.writeToJsonString());
    EXPECT_EQ(json["byDate"]["20240102"].asInt64(), int64_t{1} << 40);
    EXPECT_EQ(json["byDate"]["-5"].asInt64(), 3);
    EXPECT_EQ(json["nested"]["7"]["x"][1].asInt(), 2);
    // Compared as parsed values, so this holds the two renderings to the same content and not to
    // the same spacing.
    EXPECT_EQ(parseJson(treeText(fixture)), json);
}

TEST(StructJson, LogInsertionWritesTheJsonText) {
    const algo::OrderUpdate update = tavrin_test::sampleOrderUpdate();
    std::ostringstream stream;
    // Inserting two structs with a plain "|" between them shows that the operator adds no line
    // break or separator of its own.
    stream << update << "|" << algo::KBar();
    EXPECT_EQ(stream.str(), update.writeToJsonString() + "|" + algo::KBar().writeToJsonString());
}

TEST(StructJson, TextOfAListJoinsTheElementsBySeparator) {
    std::vector<algo::KBar> bars(2);
    bars[1].symbol = "x";
    // The separator goes between elements only: two bars give one "|", a single bar gives none,
    // and an empty list gives an empty text.
    EXPECT_EQ(kiv::idl::joinJsonTexts(bars, "|"),
              bars[0].writeToJsonString() + "|" + bars[1].writeToJsonString());
    EXPECT_EQ(kiv::idl::joinJsonTexts(std::vector<algo::KBar>(1), "|"), algo::KBar().writeToJsonString());
    EXPECT_EQ(kiv::idl::joinJsonTexts(std::vector<algo::KBar>(), "|"), "");
}

// A decimal comma and digit grouping, as a host program's global locale might set them.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // "\3" is the character with value 3, not the digit: groups of three, so a stream that used
    // this locale would print 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(StructJson, NumbersIgnoreTheGlobalLocale) {
    // Setting the global locale returns the one before it, kept here to be put back. The new
    // locale owns the facet and deletes it, so there is no delete in the test.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    std::vector<algo::KBar> bars(1);
    bars[0].close = 1234.5;
    bars[0].timeStop = 1234567;
    const std::string text = bars[0].writeToJsonString();
    const std::string tree = treeText(bars[0]);
    const std::string joined = kiv::idl::joinJsonTexts(bars, "|");
    // All three texts are made before this line and checked after it, so the comma locale is in
    // force only for the renderings and does not reach later tests.
    std::locale::global(previous);
    for (const std::string& rendered : {text, tree, joined}) {
        // Under the comma locale 1234.5 would read 1.234,5, which is not valid JSON.
        EXPECT_NE(rendered.find("\"close\": 1234.5"), std::string::npos) << rendered;
        EXPECT_NE(rendered.find("\"timeStop\": 1234567"), std::string::npos) << rendered;
    }
}

}  // namespace
}  // namespace protocol_test
