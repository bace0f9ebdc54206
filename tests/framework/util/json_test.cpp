/*
 * Checks JSON parsing, writing and the value tree between them. parseValue turns text into
 * reference-counted nodes, dynamicCast selects the concrete type, and toText turns a tree back
 * into text. JSON null is an empty pointer in both directions, so a cast result has to be tested
 * before use. Failures are compared by their exact message, including the position. Number text is
 * also checked under a locale with a decimal comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/util/decimal_comma_locale.h"
#include "framework/util/rz_json.h"
#include "framework/util/rz_util.h"

using namespace kiv;

namespace {

// Returns the message of the parse failure. Text that parses gives a marker instead, so a missing
// exception fails the comparison.
std::string parseError(const std::string& text) {
    try {
        RZ_Json::parseValue(text);
    } catch (const RZ_Json_Exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The expectation does not end the test, so a caller can receive a null pointer when the text is
// not a number.
JsonValueNumPtr parseNum(const std::string& text) {
    JsonValueNumPtr num = JsonValueNumPtr::dynamicCast(RZ_Json::parseValue(text));
    EXPECT_TRUE(num) << text;
    return num;
}

std::string write(const JsonValuePtr& value) {
    return RZ_Json::toText(value);
}

}  // namespace

TEST(JsonParseTest, LiteralsAnyCase) {
    for (const char* text : {"TRUE", "true", "tRuE"}) {
        JsonValueBooleanPtr b = JsonValueBooleanPtr::dynamicCast(RZ_Json::parseValue(text));
        ASSERT_TRUE(b) << text;
        EXPECT_TRUE(b->value);
    }
    JsonValueBooleanPtr f = JsonValueBooleanPtr::dynamicCast(RZ_Json::parseValue("False"));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->value);
    EXPECT_FALSE(RZ_Json::parseValue("nUlL"));
}

TEST(JsonParseTest, Numbers) {
    struct Case {
        const char* text;
        double value;
        bool isInt;
    };
    // isInt follows the spelling, not the value: a fraction or a negative exponent clears it, so
    // 1.5e2 is 150 but not an integer, while 1e5 is one. Parsing stops at the first character that
    // cannot continue the number, so "3.25.5" gives 3.25 and "4e2.5" gives 400. An underflow such
    // as 1e-400 becomes 0 without an error.
    const Case cases[] = {
        {"12", 12, true},           {"-0.5", -0.5, false},
        {"007", 7, true},           {"1e5", 100000, true},
        {"1E+5", 100000, true},     {"100000", 100000, true},
        {"1.5e2", 150, false},      {"2e-3", 0.002, false},
        {"-12.25,", -12.25, false}, {"1 2", 1, true},
        {"0.1", 0.1, false},        {"9223372036854775807", 9223372036854775807.0, true},
        {"1e-400", 0, false},       {"-9223372036854775808", -9223372036854775808.0, true},
        {"3.25.5", 3.25, false},    {"4e2.5", 400, true},
    };
    for (const Case& c : cases) {
        JsonValueNumPtr num = parseNum(c.text);
        if (!num) continue;
        EXPECT_EQ(num->value, c.value) << c.text;
        EXPECT_EQ(num->isInt, c.isInt) << c.text;
    }
}

TEST(JsonParseTest, NumberRejectsWhatDoesNotFit) {
    // Overflow must raise rather than wrap around.
    EXPECT_EQ(parseError("9223372036854775808"), "get num error[pos:19]");
    // The minus sign and nineteen digits still fit in 64 bits; the twentieth digit, character 21,
    // is the one that overflows.
    EXPECT_EQ(parseError("-92233720368547758080"), "get num error[pos:21]");
    EXPECT_EQ(parseError("1e99999999999999999999"), "get num error[pos:21]");
    // The exponent itself fits, but the result exceeds the range of a double, so the error comes
    // after all five characters are read.
    EXPECT_EQ(parseError("1e400"), "get num error[pos:5]");
}

TEST(JsonParseTest, NegativeExponentIsWrittenWithItsValue) {
    // This depends on isInt being false: the writer cuts an integer at the decimal point, which
    // would turn 0.002 into 0.
    EXPECT_EQ(write(RZ_Json::parseValue("2e-3")), "0.002");
    EXPECT_EQ(write(RZ_Json::parseValue("[1e2, 25e-1]")), "[ 100, 2.5 ]");
}

TEST(JsonParseTest, Containers) {
    JsonValueArrayPtr empty = JsonValueArrayPtr::dynamicCast(RZ_Json::parseValue("  [ ]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->value.empty());

    JsonValueObjPtr obj = JsonValueObjPtr::dynamicCast(
        RZ_Json::parseValue(" {\"a\" : [1, \"x\", null, {}], \"b\": true, \"a\": 5}"));
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->value.size(), 2u);
    JsonValueNumPtr a = JsonValueNumPtr::dynamicCast(obj->value["a"]);  // last one wins
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 5);

    JsonValueArrayPtr array =
        JsonValueArrayPtr::dynamicCast(RZ_Json::parseValue("[1, \"x\", null, {}, [true]]"));
    ASSERT_TRUE(array);
    ASSERT_EQ(array->value.size(), 5u);
    // A null element keeps its place in the array as an empty pointer, so the size above is still
    // 5.
    EXPECT_FALSE(array->value[2]);
    EXPECT_TRUE(JsonValueObjPtr::dynamicCast(array->value[3]));
    EXPECT_EQ(write(array), "[ 1, \"x\", null, {  }, [ true ] ]");
}

TEST(JsonParseTest, Strings) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("a\xb")", "ab"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u4e2d")", "\xE4\xB8\xAD"},
        {R"("\u0041\u07FF")", "A\xDF\xBF"},
        {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},  // halves are not combined
        {"\"line\nfeed\"", "line\nfeed"},
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {"\"\x01\xff\"", "\x01\xff"},
    };
    for (const Case& c : cases) {
        JsonValueStringPtr s = JsonValueStringPtr::dynamicCast(RZ_Json::parseValue(c.text));
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->value, c.value) << c.text;
    }
}

TEST(JsonParseTest, Errors) {
    struct Case {
        // A std::string rather than a C string, because the last case holds a zero byte in the
        // middle that would end a C string early.
        std::string text;
        const char* message;
    };
    // Positions count the characters consumed, including the offending one: in "trux" the x is
    // character 4. Running out of text gives the peekBuf message instead, and so does a character
    // that cannot start a value, as in " x" or "[1,]".
    const Case cases[] = {
        {"", "buffer overflow when peekBuf, over 0."},
        {"   ", "buffer overflow when peekBuf, over 3."},
        {"tru", "buffer overflow when peekBuf, over 3."},
        {"trux", "get bool error[pos:4]"},
        {"fAlsy", "get bool error[pos:5]"},
        {"nul!", "get NULL error[pos:4]"},
        {" x", "buffer overflow when peekBuf, over 2."},
        {"[1,]", "buffer overflow when peekBuf, over 4."},
        {"[1 2]", "get vector error(, not find )[pos:4]"},
        {"[1", "buffer overflow when peekBuf, over 2."},
        {"{\"a\":1,}", "get obj error(key is not string)[pos:8]"},
        {"{a:1}", "get obj error(key is not string)[pos:2]"},
        {"{\"a\" 1}", "get obj error(: not find)[pos:6]"},
        {"{\"a\":1 \"b\"}", "get obj error(, not find)[pos:8]"},
        {"-", "get num error[pos:1]"},
        {"1.", "get num error[pos:2]"},
        {"1e", "get num error[pos:2]"},
        {"1e+", "get num error[pos:3]"},
        {"1ex", "get num error[pos:3]"},
        {"-x", "get num error[pos:2]"},
        {"1.e5", "get num error[pos:3]"},
        {"\"abc", "buffer overflow when peekBuf, over 4."},
        {"\"\\u12g4\"", "get string error3(\\u)[pos:6]"},
        {"\"\\u12", "buffer overflow when peekBuf, over 5."},
        {std::string("[\0]", 3), "buffer overflow when peekBuf, over 2."},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.text;
}

TEST(JsonParseTest, NestingLimit) {
    const unsigned limit = RZ_Json::kMaxDepth;
    const std::string deepest = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_NO_THROW(RZ_Json::parseValue(deepest));
    const std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    // Position 513 is the first bracket beyond the limit, so this text also fixes kMaxDepth at
    // 512.
    EXPECT_EQ(parseError(tooDeep), "get value error(nesting too deep)[pos:513]");
    std::string objects;
    // These objects are never closed, so the depth error has to be raised before the end of the
    // text is reached.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_NE(parseError(objects).find("nesting too deep"), std::string::npos);
}

TEST(JsonWriteTest, ExactSpacingAndEscapes) {
    JsonValueObjPtr obj = new JsonValueObj();
    EXPECT_EQ(write(obj), "{  }");
    EXPECT_EQ(write(new JsonValueArray()), "[  ]");
    EXPECT_EQ(write(JsonValuePtr()), "null");
    obj->value["a"] = new JsonValueNum(1);
    EXPECT_EQ(write(obj), "{ \"a\": 1 }");

    EXPECT_EQ(write(new JsonValueString("\"/\x01\xC3")), "\"\\\"\\/\\u0001\xC3\"");
    EXPECT_EQ(write(new JsonValueString("\b\f\n\r\t\\\x1f")), R"("\b\f\n\r\t\\\u001f")");
    EXPECT_EQ(write(new JsonValueBoolean()), "false");

    JsonValueArrayPtr array = new JsonValueArray();
    array->value.push_back(new JsonValueBoolean(true));
    array->value.push_back(JsonValuePtr());
    EXPECT_EQ(write(array), "[ true, null ]");

    std::string appended = "x=";
    RZ_Json::appendValue(array, appended);
    EXPECT_EQ(appended, "x=[ true, null ]");
}

TEST(JsonWriteTest, Numbers) {
    struct Case {
        double value;
        bool isInt;
        const char* text;
    };
    // With isInt set the value is cut toward zero, so -7.9 gives -7. Otherwise it is rounded to
    // six decimals and trailing zeros are dropped: 0.1234567 gives 0.123457, 100.0 gives 100 and
    // 1e-9 gives 0.
    const Case cases[] = {
        {3.0, false, "3"},
        {-7.9, true, "-7"},
        {2.5, false, "2.5"},
        {100.0, false, "100"},
        {0.1234567, false, "0.123457"},
        {-0.5, false, "-0.5"},
        {1e-9, false, "0"},
        {-9223372036854775808.0, true, "-9223372036854775808"},
        {1e20, true, "100000000000000000000"},  // beyond 64 bits the value is kept
        // JSON cannot hold them: null keeps the text readable.
        {INFINITY, false, "null"},
        {-INFINITY, false, "null"},
        {NAN, false, "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write(new JsonValueNum(c.value, c.isInt)), c.text) << c.value;
    }
    // The node stores a double, which cannot hold every integer above 2^53, so the odd ...993
    // becomes the neighbouring ...992.
    EXPECT_EQ(write(new JsonValueNum(static_cast<long long>(-9007199254740993LL))),
              "-9007199254740992");
    EXPECT_EQ(write(new JsonValueNum(int32_t{-5})), "-5");
}

// A host (Python, say) may switch LC_NUMERIC to a locale with a decimal comma.
using JsonLocaleTest = kiv_test::DecimalCommaLocaleTest;

TEST_F(JsonLocaleTest, NumbersIgnoreTheProcessLocale) {
    EXPECT_EQ(write(new JsonValueNum(2.5)), "2.5");
    // A decimal comma would be fatal here, because the comma also separates elements. -0.5e1 is
    // not an integer by spelling, yet its value -5 is written without decimals.
    EXPECT_EQ(write(RZ_Json::parseValue("[1.25, -0.5e1]")), "[ 1.25, -5 ]");
    EXPECT_EQ(parseNum("1.25")->value, 1.25);
}

TEST_F(JsonLocaleTest, UtilNumberTextIgnoresTheProcessLocale) {
    EXPECT_EQ(kiv::RZ_Util::toString(1.25), "1.25");
    EXPECT_EQ(kiv::RZ_Util::toString(-0.5), "-0.5");
    EXPECT_EQ(kiv::RZ_Util::toString(100.0), "100");
    EXPECT_EQ(kiv::RZ_Util::toFixedString(-1234567.125), "-1234567.125000");
    // 2.5 is an exact tie and goes to the even neighbour, 2, not up to 3.
    EXPECT_EQ(kiv::RZ_Util::toFixedString(2.5, 0), "2");
}

TEST(JsonValueTest, SubscriptReplacesInsertKeepsFirst) {
    JsonValueObjPtr obj = new JsonValueObj();
    obj->value["k"] = new JsonValueNum(1);
    obj->value["k"] = new JsonValueNum(2);
    // The key already exists, so insert leaves the stored 2 alone and the new node is not kept.
    obj->value.insert({"k", new JsonValueNum(3)});
    EXPECT_EQ(write(obj), "{ \"k\": 2 }");
    EXPECT_FALSE(obj->value["missing"]);  // reading a missing name adds a null member
    EXPECT_EQ(obj->value.size(), 2u);
}

TEST(JsonValueTest, RoundTripKeepsTree) {
    const std::string text =
        R"({ "name": "a\"b\/c\u0001", "list": [ 1, -2.5, true, null, {  }, [  ] ], "n": 0.001 })";
    // The outer parse reads the writer's own output, so an error in either direction changes the
    // tree checked below.
    JsonValueObjPtr obj =
        JsonValueObjPtr::dynamicCast(RZ_Json::parseValue(write(RZ_Json::parseValue(text))));
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->value.size(), 3u);
    EXPECT_EQ(JsonValueStringPtr::dynamicCast(obj->value["name"])->value, "a\"b/c\x01");
    EXPECT_EQ(write(obj->value["list"]), "[ 1, -2.5, true, null, {  }, [  ] ]");
    EXPECT_EQ(write(obj->value["n"]), "0.001");
}

TEST(JsonValueTest, SharedNodesLiveWhileHeld) {
    JsonValueStringPtr shared = new JsonValueString("s");
    {
        JsonValueArrayPtr a = new JsonValueArray();
        a->value.push_back(shared);
        a->value.push_back(shared);
        // One reference is the local pointer and two are the array's elements; the same node may
        // appear twice. Leaving the block releases both elements, and the count falls back to 1.
        EXPECT_EQ(shared->getRef(), 3);
    }
    EXPECT_EQ(shared->getRef(), 1);
    JsonValueNumPtr none = JsonValueNumPtr::dynamicCast(JsonValuePtr(shared));
    EXPECT_FALSE(none);
    // Access through an empty pointer throws, so a failed cast that goes untested ends in an
    // exception.
    EXPECT_THROW((void)none->value, RZ_AutoPtrNull_Exception);
}
