// Byte-exact encodings: every field kind written at the boundaries of its narrowing, and read
// back from the same bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/framework/codec/codec_fixtures.h"
#include "tests/framework/codec/codec_test_util.h"

namespace {

using codec_test::hexBytes;
using codec_test::toHex;
using codec_test::writtenHex;
using Out = kiv::ZelOutputStream<kiv::BufferWriterVector>;

// Pins the encoding of each field kind to literal hex and then decodes such bytes again. `field`
// turns a value, tag and precision into a function that writes them between a precision save and
// restore; a `GoldenCase` pairs that function with its expected hex, and one parameterised test
// runs the tables of cases. Two small structs serve as nested values, one with a single field and
// one with none. Long strings and lists are checked by their leading bytes, and the last test
// reads several fields from one stream in ascending tag order.
struct Nested5 : kiv::ZelStructBase {
    int32_t value = 5;
    void readFrom(kiv::ZelInputStream& is) {
        is.savePrecision();
        is.read(value, 0, false);
        // Has to be copied before the restore, which puts back the precision of the enclosing
        // struct.
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        // Written even when it holds its default, so a `Nested5` is never empty on the wire.
        os.write(value, 0);
        os.restorePrecision();
    }
};

// Writes no fields, so nested it comes down to its opening and closing heads. That makes it the
// probe for keeping or dropping an empty struct.
struct Empty : kiv::ZelStructBase {
    void readFrom(kiv::ZelInputStream& is) {
        is.savePrecision();
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>&) const {}
};

// Writes one value at `precision`, the way a struct's writeTo would.
template <typename T>
std::function<void(Out&)> field(T value, uint8_t tag, uint8_t precision = kiv::kZelNoPrecision) {
    // Captures by value because the cases are stored in a table and run long after the arguments
    // of `field` are gone.
    return [value, tag, precision](Out& os) {
        os.savePrecision(precision);
        os.write(value, tag);
        os.restorePrecision();
    };
}

// The `std::function` lets values of different types, and hand-written lambdas, share one table.
// The two pointers are not owned and must outlive the tests, which string literals do.
struct GoldenCase {
    const char* what;
    std::function<void(Out&)> write;
    const char* hex;
};

class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBytes, WritesExactly) {
    EXPECT_EQ(writtenHex(GetParam().write), GetParam().hex) << GetParam().what;
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The head is tag * 16 + type, so 300 at tag 1 is 11 followed by 012C. Integers take the smallest
// signed width whatever their C++ type: 128 needs two bytes because a lone 80 means -128, and
// 4000000000 needs eight because it is beyond the signed 32-bit range. Zero is type 12 without
// payload. From tag 15 on, the high half is F and the tag gets its own byte, so 7 at tag 20 is F0
// 14 07.
INSTANTIATE_TEST_SUITE_P(
    Integers, GoldenBytes,
    ::testing::Values(GoldenCase{"300 at 1", field<int32_t>(300, 1), "11 01 2C"},
                      GoldenCase{"0 at 1", field<int32_t>(0, 1), "1C"},
                      GoldenCase{"-1 at 2", field<int32_t>(-1, 2), "20 FF"},
                      GoldenCase{"100000 at 3", field<int32_t>(100000, 3), "32 00 01 86 A0"},
                      GoldenCase{"5000000000 at 4", field<int64_t>(5000000000LL, 4),
                                 "43 00 00 00 01 2A 05 F2 00"},
                      GoldenCase{"7 at 20", field<int32_t>(7, 20), "F0 14 07"},
                      GoldenCase{"0 at 20", field<int32_t>(0, 20), "FC 14"},
                      GoldenCase{"0 at 15", field<int32_t>(0, 15), "FC 0F"},
                      GoldenCase{"127", field<int32_t>(127, 0), "00 7F"},
                      GoldenCase{"128", field<int32_t>(128, 0), "01 00 80"},
                      GoldenCase{"-128", field<int32_t>(-128, 0), "00 80"},
                      GoldenCase{"-129", field<int32_t>(-129, 0), "01 FF 7F"},
                      GoldenCase{"32767", field<int32_t>(32767, 0), "01 7F FF"},
                      GoldenCase{"32768", field<int32_t>(32768, 0), "02 00 00 80 00"},
                      GoldenCase{"-32769", field<int32_t>(-32769, 0), "02 FF FF 7F FF"},
                      GoldenCase{"int64 2^31-1", field<int64_t>(2147483647LL, 1), "12 7F FF FF FF"},
                      GoldenCase{"int64 2^31", field<int64_t>(2147483648LL, 1),
                                 "13 00 00 00 00 80 00 00 00"},
                      GoldenCase{"int64 -2^31", field<int64_t>(-2147483648LL, 1), "12 80 00 00 00"},
                      GoldenCase{"int64 -1", field<int64_t>(-1, 1), "10 FF"},
                      GoldenCase{"uint32 4000000000 goes as 64-bit",
                                 field<uint32_t>(4000000000u, 1), "13 00 00 00 00 EE 6B 28 00"},
                      GoldenCase{"true at 5", field(true, 5), "50 01"},
                      GoldenCase{"false at 5", field(false, 5), "5C"},
                      GoldenCase{"int8 0 at 3", field<int8_t>(0, 3), "3C"}));

// An empty string keeps its head and a length of 0 and does not use the zero form. Byte vectors
// have type 13, then an element head of 00, then the count as an ordinary integer field (00 02 for
// two, 0C for none), then the raw bytes without heads.
INSTANTIATE_TEST_SUITE_P(
    StringsAndBytes, GoldenBytes,
    ::testing::Values(
        GoldenCase{"abc at 2", field(std::string("abc"), 2), "26 03 61 62 63"},
        GoldenCase{"empty string", field(std::string(), 2), "26 00"},
        GoldenCase{"bytes 01 02 at 5", field(std::vector<char>{1, 2}, 5), "5D 00 00 02 01 02"},
        GoldenCase{"empty bytes at 2", field(std::vector<char>{}, 2), "2D 00 0C"},
        GoldenCase{"int8_t bytes", field(std::vector<int8_t>{-1}, 2), "2D 00 00 01 FF"}));

// The count comes first as an integer at tag 0. List elements all use tag 0, while a map writes
// each key at tag 0 and its value at tag 1, in the order of `std::map`, so -1 comes before 5. A
// 0.0 without a precision keeps its eight bytes, since the zero form is for integers. A struct is
// its opening head, its fields and a closing 0B.
INSTANTIATE_TEST_SUITE_P(
    Containers, GoldenBytes,
    ::testing::Values(
        GoldenCase{"list [1, 0] at 6", field(std::vector<int32_t>{1, 0}, 6), "69 00 02 00 01 0C"},
        GoldenCase{"map {1: x} at 7", field(std::map<int32_t, std::string>{{1, "x"}}, 7),
                   "78 00 01 00 01 16 01 78"},
        GoldenCase{"empty map at 10", field(std::map<int32_t, int32_t>{}, 10), "A8 0C"},
        GoldenCase{"empty list at 4", field(std::vector<std::string>{}, 4), "49 0C"},
        GoldenCase{"map at 15", field(std::map<int32_t, bool>{{2, true}}, 15),
                   "F8 0F 00 01 00 02 10 01"},
        GoldenCase{"map keys ascend", field(std::map<int32_t, double>{{5, 0.0}, {-1, 0.0}}, 0),
                   "08 00 02 00 FF 15 00 00 00 00 00 00 00 00 00 05 15 00 00 00 00 00 00 00 00"},
        GoldenCase{"nested struct at 4", field(Nested5{}, 4), "4A 00 05 0B"},
        GoldenCase{"empty nested struct at 2", field(Empty{}, 2), "2A 0B"},
        GoldenCase{"empty nested struct at 15", field(Empty{}, 15), "FA 0F 0B"},
        GoldenCase{"empty struct element", field(std::vector<Empty>(1), 0), "09 00 01 0A 0B"},
        GoldenCase{"empty struct map value", field(std::map<int32_t, Empty>{{0, Empty{}}}, 0),
                   "08 00 01 0C 1A 0B"},
        GoldenCase{"dropped empty struct",
                   [](Out& os) {
                       os.write(int32_t(1), 1);
                       // With `false` a struct that wrote nothing vanishes together with its two
                       // heads; the next one is passed `false` as well but has a field, so it
                       // stays.
                       os.write(Empty{}, 2, false);
                       os.write(Nested5{}, 3, false);
                   },
                   "10 01 3A 00 05 0B"}));

INSTANTIATE_TEST_SUITE_P(
    FloatingPoint, GoldenBytes,
    ::testing::Values(
        GoldenCase{"1.25 at precision 2", field(1.25, 3, 2), "3E 21 7D"},
        GoldenCase{"1.25 without precision", field(1.25, 3), "35 3F F4 00 00 00 00 00 00"},
        GoldenCase{"1.5 without precision", field(1.5, 3), "35 3F F8 00 00 00 00 00 00"},
        GoldenCase{"-2.5 at precision 1", field(-2.5, 3, 1), "3E 11 E7"},
        GoldenCase{"3000.5 at precision 2", field(3000.5, 6, 2), "6E 24 00 04 94 12"},
        GoldenCase{"0.004 at precision 2 scales to 0", field(0.004, 3, 2), "3E 20"},
        GoldenCase{"-300 at precision 2", field(-300.0, 3, 2), "3E 22 8A D0"},
        GoldenCase{"0.125 rounds away from zero", field(0.125, 3, 2), "3E 21 0D"},
        GoldenCase{"-0.125 rounds away from zero", field(-0.125, 3, 2), "3E 21 F3"},
        GoldenCase{"2.5 at precision 0", field(2.5, 3, 0), "3E 01 03"},
        GoldenCase{"-2.5 at precision 0", field(-2.5, 3, 0), "3E 01 FD"},
        GoldenCase{"0.4 at precision 0", field(0.4, 3, 0), "3E 00"},
        GoldenCase{"0.0 at precision 16 is plain", field(0.0, 3, 16), "35 00 00 00 00 00 00 00 00"},
        GoldenCase{"compressed at tag 15", field(1.25, 15, 2), "FE 0F 21 7D"},
        GoldenCase{"m = 127", field(1.27, 0, 2), "0E 21 7F"},
        GoldenCase{"m = -129", field(-1.29, 0, 2), "0E 22 FF 7F"},
        GoldenCase{"m = 32768", field(327.68, 0, 2), "0E 24 00 00 80 00"},
        GoldenCase{"m = 2^31", field(2147483648.0, 0, 0), "0E 08 00 00 00 00 80 00 00 00"},
        GoldenCase{"m = -2^31", field(-2147483648.0, 0, 0), "0E 04 80 00 00 00"},
        GoldenCase{"double 400 at precision 2", field(400.0, 3, 2), "3E 24 00 00 9C 40"},
        GoldenCase{"float 400 at precision 2 is plain", field(400.0f, 3, 2), "34 43 C8 00 00"},
        GoldenCase{"float 1.5 at precision 2", field(1.5f, 3, 2), "3E 22 00 96"},
        GoldenCase{"float without precision", field(1.5f, 3), "34 3F C0 00 00"},
        // No compressed form: the plain value keeps what the peer must see.
        GoldenCase{"NaN at precision 2", field(kNan, 3, 2), "35 7F F8 00 00 00 00 00 00"},
        GoldenCase{"infinity at precision 2", field(-kInf, 3, 2), "35 FF F0 00 00 00 00 00 00"},
        GoldenCase{"1e17 at precision 2 overflows 64 bits", field(1e17, 3, 2),
                   "35 43 76 34 57 85 D8 A0 00"},
        GoldenCase{"float NaN at precision 2", field(std::numeric_limits<float>::quiet_NaN(), 3, 2),
                   "34 7F C0 00 00"}));

// 255 is the largest length that fits the one-byte form; 256 changes the head from type 6 to type
// 7. Each byte prints as two digits and a space, so 5 characters cover two bytes and 14 cover
// five.
TEST(GoldenBytes, LongStringsSwitchToFourByteLengths) {
    const std::string s255(255, 'a');
    const std::string s256(256, 'a');
    EXPECT_EQ(writtenHex(field(s255, 1)).substr(0, 5), "16 FF");
    EXPECT_EQ(writtenHex(field(s256, 1)).substr(0, 14), "17 00 00 01 00");
    // Byte vectors have no such switch: their count is a narrowed integer, here 300 = 012C in two
    // bytes.
    EXPECT_EQ(writtenHex(field(std::vector<char>(300, 'b'), 2)).substr(0, 14), "2D 00 01 01 2C");
}

// Counts narrow as signed integers do, so 200 already takes two bytes and 40000 takes four. Only
// the prefix up to the count is compared, as the empty strings behind it do not matter here.
TEST(GoldenBytes, ListCountsNarrow) {
    for (auto [size, head] : std::vector<std::pair<size_t, std::string>>{
             {100, "49 00 64"}, {200, "49 01 00 C8"}, {40000, "49 02 00 00 9C 40"}}) {
        EXPECT_EQ(writtenHex(field(std::vector<std::string>(size), 4)).substr(0, head.size()),
                  head);
    }
}

// The same bytes decode back to the values.
TEST(GoldenBytes, ReadBack) {
    // The stream is given a pointer and a length, so each block keeps its bytes in a named local
    // that outlives the stream.
    auto stream = [](const std::vector<char>& bytes) {
        return kiv::ZelInputStream(bytes.data(), bytes.size());
    };
    {
        const auto bytes =
            hexBytes("11 01 2C 20 FF 32 00 01 86 A0 43 00 00 00 01 2A 05 F2 00 50 01 F0 14 07");
        auto is = stream(bytes);
        // The starting values differ from the expected ones, so a read that assigned nothing would
        // be noticed.
        int32_t a = 1, b = 1, c = 1, g = 1;
        int64_t d = 1;
        bool e = false, f = true;
        is.read(a, 1, true);
        is.read(b, 2, true);
        is.read(c, 3, true);
        is.read(d, 4, true);
        is.read(e, 5, true);
        // The next head has tag 20. Looking for tag 5 must leave it unconsumed, or the required
        // read of `g` would fail.
        is.read(f, 5, false);  // already consumed: absent, unchanged
        is.read(g, 20, true);
        EXPECT_EQ(a, 300);
        EXPECT_EQ(b, -1);
        EXPECT_EQ(c, 100000);
        EXPECT_EQ(d, 5000000000LL);
        EXPECT_TRUE(e);
        EXPECT_TRUE(f);
        EXPECT_EQ(g, 7);
    }
    {
        const auto bytes =
            hexBytes("26 03 61 62 63 5D 00 00 02 01 02 69 00 02 00 01 0C 78 00 01 00 01 16 01 78");
        auto is = stream(bytes);
        std::string s;
        std::vector<char> blob;
        std::vector<int32_t> list;
        std::map<int32_t, std::string> map;
        is.read(s, 2, true);
        is.read(blob, 5, true);
        // The second element is a bare 0C and must be stored as 0, not skipped.
        is.read(list, 6, true);
        is.read(map, 7, true);
        EXPECT_EQ(s, "abc");
        EXPECT_EQ(blob, (std::vector<char>{1, 2}));
        EXPECT_EQ(list, (std::vector<int32_t>{1, 0}));
        EXPECT_EQ(map, (std::map<int32_t, std::string>{{1, "x"}}));
    }
    {
        const auto bytes = hexBytes("3E 21 7D 4E 11 E7 6E 24 00 04 94 12 7A 00 05 0B");
        auto is = stream(bytes);
        double a = 0, b = 0, c = 0;
        Nested5 nested;
        // Cleared because the default is already 5 and would hide a read that did nothing.
        nested.value = 0;
        is.read(a, 3, true);
        is.read(b, 4, true);
        is.read(c, 6, true);
        is.read(nested, 7, true);
        // These three decimals are exact in binary, so plain equality is enough.
        EXPECT_EQ(a, 1.25);
        EXPECT_EQ(b, -2.5);
        EXPECT_EQ(c, 3000.5);
        EXPECT_EQ(nested.value, 5);
        // The fields came at precisions 2, 1 and 2, and the nested struct, which saves and
        // restores around its own read, must leave the stream's value as it was.
        EXPECT_EQ(is.precision, 2);
    }
}

}  // namespace
