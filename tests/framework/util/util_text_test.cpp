// Text and number helpers of RZ_Util and RZ_Tokenizer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "framework/util/rz_tokenizer.h"
#include "framework/util/rz_util.h"

using kiv::RZ_Util;
using Strings = std::vector<std::string>;

TEST(RZUtilToString, Integers) {
    EXPECT_EQ(RZ_Util::toString('a'), "a");
    EXPECT_EQ(RZ_Util::toString('\0'), "");
    EXPECT_EQ(RZ_Util::toString(true), "1");
    EXPECT_EQ(RZ_Util::toString(false), "0");
    EXPECT_EQ(RZ_Util::toString(static_cast<short>(-32768)), "-32768");
    EXPECT_EQ(RZ_Util::toString(static_cast<unsigned short>(65535)), "65535");
    // Written as a subtraction because 2147483648 does not fit an int: negating that literal would
    // give a wider type and pick another overload.
    EXPECT_EQ(RZ_Util::toString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(RZ_Util::toString(4294967295u), "4294967295");
    EXPECT_EQ(RZ_Util::toString(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(RZ_Util::toString(int64_t{1} << 40), "1099511627776");  // long: generic form
}

// The text is the "%f" form with trailing zeros cut, then the decimal point if nothing follows it:
// 1.25 goes from "1.250000" to "1.25", and 2.0 from "2.000000" to "2". Zeros before the point must
// survive, as in 100. Values below half a millionth, such as 1e-7, come out as "0".
TEST(RZUtilToString, DoubleTable) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {2.0, "2"},           {1.25, "1.25"},
        {-0.5, "-0.5"},       {100.0, "100"},
        {1.5, "1.5"},         {0.1234567, "0.123457"},
        {0.0, "0"},           {10.0, "10"},
        {1e-7, "0"},          {123456.000001, "123456.000001"},
        {-100.25, "-100.25"}, {0.0000016, "0.000002"},  // "%f" rounds to six decimals first
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_Util::toString(row.value), row.text) << row.value;
    }
    // Texts that do not end in a zero stay as "%f" wrote them.
    EXPECT_EQ(RZ_Util::toString(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(RZ_Util::toString(-std::numeric_limits<double>::infinity()), "-inf");
    const std::string big = RZ_Util::toString(1e300);  // 301 digits, no decimal point left
    // 1e300 has 301 digits before the point, so the size shows that the six decimals and the point
    // went while no digit of the number was cut.
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.find('.'), std::string::npos);
}

// Each list element is followed by a space, the last one too. Each map entry has a space on both
// sides, which puts two between neighbours, and entries come in key order, not in the order of
// insertion. Empty containers give empty text.
TEST(RZUtilToString, GenericListAndMap) {
    EXPECT_EQ(RZ_Util::toString(std::string("abc")), "abc");
    EXPECT_EQ(RZ_Util::toString(2.5f), "2.5");
    EXPECT_EQ(RZ_Util::toString(Strings{"a", "b"}), "a b ");
    EXPECT_EQ(RZ_Util::toString(Strings{}), "");
    std::map<std::string, int> map{{"b", -2}, {"a", 1}};
    EXPECT_EQ(RZ_Util::toString(map), " [a]=[1]  [b]=[-2] ");
    EXPECT_EQ(RZ_Util::toString(std::map<std::string, int>{}), "");
}

// Hexadecimal is chosen only when the text starts with "0x" in lower case. Otherwise the number is
// read as decimal up to the first character that does not fit: "10x5" gives 10, while " 0x1A" and
// "0XFF" stop after their leading 0. Text without a number gives 0, so a caller can't tell "abc"
// from "0".
TEST(RZUtilFromString, IntTable) {
    struct Row {
        const char* text;
        int value;
    };
    const Row rows[] = {
        {"0x1A", 26},
        {"26", 26},
        {"", 0},
        {"abc", 0},
        {" 0x1A", 0},
        {"10x5", 10},
        {"-17", -17},
        {"+8", 8},
        {"  42", 42},
        {"0x", 0},
        {"0xff", 255},
        {"0XFF", 0},
        {"12abc", 12},
        {"0", 0},
        {"007", 7},
        {"x10", 0},
        {"2147483647", 2147483647},
        {"0x7fffffff", 2147483647},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_Util::fromString<int>(row.text), row.value) << '"' << row.text << '"';
    }
}

TEST(RZUtilFromString, OtherTypes) {
    EXPECT_EQ(RZ_Util::fromString<long long>("0x1A"), 26);
    // The lowest value has no positive counterpart in the type, so a parser that read the digits
    // first and negated afterwards would overflow.
    EXPECT_EQ(RZ_Util::fromString<long long>("-9223372036854775808"),
              std::numeric_limits<long long>::min());
    EXPECT_EQ(RZ_Util::fromString<long long>("1099511627776"), 1099511627776LL);
    EXPECT_EQ(RZ_Util::fromString<long long>(""), 0);
    EXPECT_EQ(RZ_Util::fromString<long long>(" 0x1A"), 0);
    EXPECT_EQ(RZ_Util::fromString<int64_t>("0x10"), 16);  // long follows long long
    EXPECT_EQ(RZ_Util::fromString<unsigned int>("4294967295"), 4294967295u);
    // Above the int maximum, so the unsigned form can't go through the int conversion.
    EXPECT_EQ(RZ_Util::fromString<unsigned int>("0xffffffff"), 4294967295u);
    EXPECT_EQ(RZ_Util::fromString<unsigned int>(""), 0u);
    EXPECT_EQ(RZ_Util::fromString<unsigned long long>("18446744073709551615"),
              18446744073709551615ULL);
    EXPECT_EQ(RZ_Util::fromString<unsigned long long>(""), 0u);
    EXPECT_TRUE(RZ_Util::fromString<bool>("1"));
    EXPECT_FALSE(RZ_Util::fromString<bool>("0"));
    // A number other than 1 is not true here, unlike in a C++ condition, and the word "true" is
    // not understood either.
    EXPECT_FALSE(RZ_Util::fromString<bool>("2"));
    EXPECT_FALSE(RZ_Util::fromString<bool>(""));
    EXPECT_FALSE(RZ_Util::fromString<bool>("true"));
    EXPECT_DOUBLE_EQ(RZ_Util::fromString<double>("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(RZ_Util::fromString<double>(""), 0.0);
    // A string comes back whole; reading it as a word would drop the spaces.
    EXPECT_EQ(RZ_Util::fromString<std::string>(" x "), " x ");
}

// Each character of separators splits on its own, so ",;" means a comma or a semicolon, not the
// pair. With keepEmpty, n separators yield n + 1 pieces: the three in ",;," give four empty ones.
// Without it empty pieces vanish, and a text made of separators gives an empty list. An empty
// separator set leaves the text in one piece.
TEST(RZUtilSplit, Table) {
    struct Row {
        const char* text;
        const char* separators;
        bool keepEmpty;
        Strings pieces;
    };
    const Row rows[] = {
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,,b", ",", false, {"a", "b"}},
        {"a,", ",", true, {"a", ""}},
        {"a,", ",", false, {"a"}},
        {",a", ",", true, {"", "a"}},
        {"", ",", true, {""}},
        {"", ",", false, {}},
        {"a,b", "", true, {"a,b"}},
        {"a,b", "", false, {"a,b"}},
        {"", "", false, {}},
        {"", "", true, {""}},
        {"a;b,c", ",;", false, {"a", "b", "c"}},
        {",;,", ",;", true, {"", "", "", ""}},
        {",;,", ",;", false, {}},
        {"20240102-093000-123", "-", false, {"20240102", "093000", "123"}},
        {"abc", ",", false, {"abc"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_Util::split(row.text, row.separators, row.keepEmpty), row.pieces)
            << '"' << row.text << "\" by \"" << row.separators << "\" keep=" << row.keepEmpty;
    }
}

// With asSet, characters found in chars are stripped in whatever order they stand, until another
// one is met: "yxayx" with "xy" leaves "a". Without it, chars is one string that must match in
// order, so "yxa" stays whole. In "xyx" the left end matches and leaves "x", while the right end
// reads "yx" and does not match.
TEST(RZUtilTrim, Table) {
    struct Row {
        const char* text;
        const char* chars;
        bool asSet;
        const char* both;
        const char* left;
        const char* right;
    };
    const Row rows[] = {
        {" \r\n\t ", " \r\n\t", true, "", "", ""},
        {"  a b \n", " \r\n\t", true, "a b", "a b \n", "  a b"},
        {"", " ", true, "", "", ""},
        {"abc", " ", true, "abc", "abc", "abc"},
        {"xyaxy", "xy", true, "a", "axy", "xya"},
        {"yxayx", "xy", true, "a", "ayx", "yxa"},
        // As one string: removed once at each end where present.
        {"xyxyaxyxy", "xy", false, "xyaxy", "xyaxyxy", "xyxyaxy"},
        {"yxa", "xy", false, "yxa", "yxa", "yxa"},
        {"x", "xy", false, "x", "x", "x"},
        {"xy", "xy", false, "", "", ""},
        {"xyx", "xy", false, "x", "x", "xyx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\" with \"" + row.chars + "\"");
        EXPECT_EQ(RZ_Util::trim(row.text, row.chars, row.asSet), row.both);
        EXPECT_EQ(RZ_Util::trimLeft(row.text, row.chars, row.asSet), row.left);
        EXPECT_EQ(RZ_Util::trimRight(row.text, row.chars, row.asSet), row.right);
    }
    EXPECT_EQ(RZ_Util::trim(" \t a \r\n"), "a");  // the callers' defaults
}

// The search goes from left to right and continues behind the inserted text. That is why "aaa"
// with "a" to "aa" ends at six letters instead of growing forever, and why "aaaa" with "aa" to "a"
// gives "aa" and is not reduced again to "a". An empty search text changes nothing.
TEST(RZUtilReplace, Table) {
    struct Row {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    };
    const Row rows[] = {
        {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not scanned again
        {"abcabc", "b", "", "acac"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"aaaa", "aa", "a", "aa"},
        {"hello world", "o", "0", "hell0 w0rld"},
        {"abab", "ab", "ba", "baba"},
        {"abc", "abcd", "x", "abc"},
        {"a.b.c", ".", "\\", "a\\b\\c"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_Util::replace(row.text, row.from, row.to), row.result)
            << row.text << ": " << row.from << " -> " << row.to;
    }
}

TEST(RZUtilMatchPattern, Table) {
    struct Row {
        const char* text;
        const char* pattern;
        bool match;
    };
    const Row rows[] = {
        {"192.168.1.5", "192.168.*.*", true},
        {"192.168.1.5", "*.*.*.*", true},
        {"192.168.1.5", "192.*", false},
        {"192.168..5", "192.168.*.5", false},  // '*' needs at least one character
        {"10.0.0.1", "10.*.*.*", true},
        {"10.0.0.1", "10.*", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"10.0.0.1", "", true},
        {"", "", false},
        {"", "*", false},
        {"10.0.0.1", "*", false},
        {"abc", "*", true},
        {"192.168.100.5", "192.168.1*.5", true},  // '*' runs to the next '.'
        {"192.168.1.5", "192.168.1*.5", false},   // ... and needs one character first
        {"192.168.1.5", "192.168.*.5", true},
        {"192.168.1.5", "192.168.*.*.*", false},  // pattern left over
        {"192.168.1.5.6", "192.168.*.*", false},  // text left over
        {"192.168.1.5", "192.168.*", false},
        {"a.b", "*.b", true},
        {".b", "*.b", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_Util::matchPattern(row.text, row.pattern), row.match)
            << '"' << row.text << "\" ~ \"" << row.pattern << '"';
    }
    // One fitting pattern is enough. An empty list matches nothing, in contrast to an empty
    // pattern, so clearing a list and clearing a pattern have opposite effects.
    EXPECT_TRUE(RZ_Util::matchAny("10.0.0.1", {"192.*.*.*", "10.*.*.*"}));
    EXPECT_FALSE(RZ_Util::matchAny("10.0.0.1", {"192.*.*.*", "10.*"}));
    EXPECT_FALSE(RZ_Util::matchAny("10.0.0.1", {}));
    EXPECT_TRUE(RZ_Util::matchIpPattern("10.0.0.1", "10.*.*.*"));
}

TEST(RZUtilText, CaseDigitsHex) {
    EXPECT_EQ(RZ_Util::lower("AbC-1\xC4"), "abc-1\xC4");  // bytes above 127 stay
    EXPECT_EQ(RZ_Util::upper("aBc-1\xE4"), "ABC-1\xE4");
    EXPECT_TRUE(RZ_Util::isDigits("0123456789"));
    EXPECT_FALSE(RZ_Util::isDigits(""));
    EXPECT_FALSE(RZ_Util::isDigits("12a"));
    EXPECT_FALSE(RZ_Util::isDigits("-1"));
    EXPECT_FALSE(RZ_Util::isDigits(" 1"));

    // The length is given because the first byte is zero: built from a plain C string, the text
    // would be empty.
    EXPECT_EQ(RZ_Util::toHex(std::string("\x00\xAB", 2)), "00ab");
    EXPECT_EQ(RZ_Util::toHex(std::string()), "");
    // The separator follows each byte, also the last one and the one before a line break. The
    // third argument is the number of bytes per line, here 2.
    EXPECT_EQ(RZ_Util::toHex(std::string("\x01\x02\x03", 3), " ", 2), "01 02 \n03 ");
    EXPECT_EQ(RZ_Util::toHex(std::string("\xff\x10", 2), ":"), "ff:10:");
    const unsigned char raw[] = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(RZ_Util::toHex(raw, sizeof raw), "deadbeef");
    EXPECT_EQ(RZ_Util::toHex(raw, 0), "");

    // Takes the first two hex digits in either case and ignores what follows, so "ff00" gives 255.
    // A single digit gives 0, not its own value, which makes "7" look the same as "00".
    EXPECT_EQ(RZ_Util::hexToByte("7f"), 127);
    EXPECT_EQ(RZ_Util::hexToByte("7F"), 127);
    EXPECT_EQ(RZ_Util::hexToByte("Ab"), 0xAB);
    EXPECT_EQ(RZ_Util::hexToByte("ff00"), 255);
    EXPECT_EQ(RZ_Util::hexToByte("7"), 0);
    EXPECT_EQ(RZ_Util::hexToByte(""), 0);

    // 1.0000001f is the next float above 1, about 1.2e-7 away, and still counts as equal; a
    // difference of 1e-5 does not. The default epsilon lies between the two.
    EXPECT_TRUE(RZ_Util::equal(1.0f, 1.0000001f));
    EXPECT_FALSE(RZ_Util::equal(1.0f, 1.00001f));
    // 1, 1.5 and 0.5 are exact in binary, so the difference is precisely epsilon and the test hits
    // the boundary without rounding.
    EXPECT_FALSE(RZ_Util::equal(1.0f, 1.5f, 0.5f));  // strictly less than epsilon
    EXPECT_TRUE(RZ_Util::equal(1.0f, 1.4f, 0.5f));
}

// An empty result may be an empty field or the end of the text, so a loop that stops at the first
// empty token would miss "bc" here.
TEST(RZTokenizer, NextAndNextInt) {
    kiv::RZ_Tokenizer tok("a,,bc,", ',');
    EXPECT_EQ(tok.next(), "a");
    EXPECT_EQ(tok.next(), "");  // delimiter right at the cursor
    EXPECT_EQ(tok.next(), "bc");
    EXPECT_EQ(tok.next(), "");  // the end: empty, and it stays there
    EXPECT_EQ(tok.next(), "");

    const std::string numbers = "12|x|-3|0x10|7tail";
    kiv::RZ_Tokenizer ints(numbers, '|');
    EXPECT_EQ(ints.nextInt(), 12);
    // A field that is no number gives 0, just as the exhausted tokenizer does at the last call, so
    // 0 can't serve as an end mark.
    EXPECT_EQ(ints.nextInt(), 0);
    EXPECT_EQ(ints.nextInt(), -3);
    EXPECT_EQ(ints.nextInt(), 0);  // decimal only
    // Reading stops at the first character that is not a digit, as in "0x10", which yields only
    // its leading 0.
    EXPECT_EQ(ints.nextInt(), 7);
    EXPECT_EQ(ints.nextInt(), 0);

    kiv::RZ_Tokenizer empty("", ',');
    EXPECT_EQ(empty.next(), "");
    kiv::RZ_Tokenizer keyed("600000_20240102", '_');
    EXPECT_EQ(keyed.next(), "600000");
    // The last token needs no delimiter after it: it runs to the end of the text.
    EXPECT_EQ(keyed.next(), "20240102");
}
