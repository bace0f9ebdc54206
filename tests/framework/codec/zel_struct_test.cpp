// Structs, lists and maps through both streams: the three writers and their growth, nested
// reads, container counts, precision carried by structs, and the exception family.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/framework/codec/codec_fixtures.h"
#include "tests/framework/codec/codec_test_util.h"

namespace {

using codec_fixture::decode;
using codec_fixture::encode;
using codec_fixture::Leg;
using codec_fixture::Sample;
using codec_test::expectError;
using codec_test::hexBytes;
using codec_test::toHex;

// Drives whole messages through the codec's output and input streams and checks the bytes, the
// values read back and the error texts. `filledSample` and `expectSameContent` form the round-trip
// pair, and `encode` and `decode` carry a struct to bytes and back, while many reading tests put a
// stream over hand-written hex so that malformed input can be fed in. In that hex the high half of
// a head byte is the tag and the low half the type; a high half of F means the tag follows in a
// byte of its own.
Sample filledSample() {
    Sample s;
    s.flag = true;
    s.tiny = -3;
    s.small = 1000;
    s.count = -70000;
    s.big = 1LL << 40;
    s.ratio = 0.5f;
    s.price = 101.25;
    s.name = "IF2406";
    s.blob = {1, 0, 2};
    s.ids = {1, -1, 300};
    // The 300-character tag is past the 255 that a one-byte length can hold, so this list mixes
    // both string forms.
    s.tags = {"a", std::string(300, 'z')};
    // The first leg stays at its defaults: it has no fields to write, yet must come back as an
    // element or the list would shrink.
    s.legs = {Leg{}, Leg{}};
    s.legs[1].qty = 2;
    s.legs[1].price = 3.5;
    s.levels = {{-1, 0.25}, {5, 9.0}};
    s.byVenue["x"].venue = "x";
    s.main.qty = 7;
    s.seq = 4000000000u;
    s.flags["k"] = {{1, true}, {2, false}};
    s.mode = 3;
    return s;
}

// Compares member by member so that a failure names the one that differs. `precision` is not
// compared, and a field added to `Sample` goes unchecked until a line is added here.
void expectSameContent(const Sample& a, const Sample& b) {
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.tiny, b.tiny);
    EXPECT_EQ(a.small, b.small);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.big, b.big);
    EXPECT_EQ(a.ratio, b.ratio);
    EXPECT_EQ(a.price, b.price);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.blob, b.blob);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.legs, b.legs);
    EXPECT_EQ(a.levels, b.levels);
    EXPECT_EQ(a.byVenue, b.byVenue);
    EXPECT_EQ(a.main, b.main);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.mode, b.mode);
}

// ---- writers -----------------------------------------------------------------------------

TEST(Writers, SameStructGivesTheSameBytesThroughEveryWriter) {
    const Sample s = filledSample();

    kiv::ZelOutputStream<kiv::BufferWriter> plain;
    s.writeTo(plain);
    const std::vector<char> fromPlain = plain.copyBuffer();
    EXPECT_EQ(plain.copyBuffer(), fromPlain);  // copying leaves the stream as it was

    kiv::ZelOutputStream<kiv::BufferWriterVector> vec;
    s.writeTo(vec);
    // The length is noted before the buffer is handed over; the taken vector must have exactly
    // that many elements, not the larger capacity it was grown to.
    const uint64_t written = vec.length;
    std::vector<char> fromVector = vec.takeBuffer();
    EXPECT_EQ(fromVector.size(), written);

    kiv::ZelOutputStream<kiv::BufferWriterString> str;
    s.writeTo(str);
    std::string fromString;
    str.swapBuffer(fromString);
    EXPECT_EQ(str.buffer, nullptr);
    EXPECT_EQ(str.length, 0u);
    EXPECT_EQ(str.capacity, 0u);

    EXPECT_EQ(toHex(fromVector), toHex(fromPlain));
    EXPECT_EQ(toHex(fromString.data(), fromString.size()), toHex(fromPlain));
    // A save without its restore in any nested struct would show up here as a leftover entry or as
    // a precision other than 255.
    EXPECT_TRUE(plain.precisionStack.empty());
    EXPECT_EQ(plain.precision, 255);
}

// Follows one stream through its growth. The first write takes two bytes and allocates 128. Each
// zero then takes one byte, its head alone, so the loop stops with the buffer exactly full. The
// next byte needs 129 and gives 2 * 129 = 258.
template <typename W>
void checkGrowth() {
    kiv::ZelOutputStream<W> os;
    EXPECT_EQ(os.capacity, 0u);
    os.write(int8_t(1), 0);  // head, then the byte
    EXPECT_EQ(os.capacity, 128u);
    while (os.length < 128) os.write(int8_t(0), 0);
    EXPECT_EQ(os.capacity, 128u);
    os.write(int8_t(0), 0);
    EXPECT_EQ(os.capacity, 258u);
    // A run of 1000 bytes grows once, to twice the length it needs.
    os.write(std::vector<char>(1000, 'q'), 1);
    // The run takes a head, an element head, three bytes of count and the data: 129 + 1005 = 1134
    // bytes, so the capacity becomes 2268.
    EXPECT_EQ(os.capacity, 2 * os.length);
}

TEST(Writers, GrowFirstTo128ThenToTwiceTheNeed) {
    checkGrowth<kiv::BufferWriter>();
    checkGrowth<kiv::BufferWriterVector>();
    checkGrowth<kiv::BufferWriterString>();
}

TEST(Writers, OverlongStringFailsBeforeWritingAnything) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(int32_t(1), 1);
    const std::string limit(kiv::kZelMaxStringSize, 'a');
    os.write(limit, 2);
    // Two bytes for the integer at tag 1, then one head byte and a four-byte length in front of
    // the characters.
    EXPECT_EQ(os.length, 2 + 5 + kiv::kZelMaxStringSize);
    EXPECT_EQ(static_cast<uint8_t>(os.buffer[2]), 0x27);  // String4

    // One character over the limit of 104857600. The size has to be checked before the head goes
    // out, or the failed write would leave a stray head in the stream.
    const uint64_t before = os.length;
    expectError<kiv::ZelDecodeInvalidValue>([&] { os.write(limit + "b", 3); },
                                            "invalid string size, tag: 3, size: 104857601");
    EXPECT_EQ(os.length, before);
}

TEST(Writers, CountsBeyond32BitsAreRefused) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    // 2^31 is one more than a signed 32-bit count can hold. `std::vector<bool>` usually packs its
    // elements into bits, so this takes about 256 MiB rather than 2 GiB.
    const std::vector<bool> huge(size_t{1} << 31);
    expectError<kiv::ZelDecodeInvalidValue>([&] { os.write(huge, 1); },
                                            "invalid container size, tag: 1, size: 2147483648");
    EXPECT_EQ(os.length, 0u);
}

// ---- structs -----------------------------------------------------------------------------

TEST(Structs, RoundTripEveryFieldKind) {
    const Sample s = filledSample();
    Sample back;
    decode(encode(s), back);
    expectSameContent(back, s);
    // The sample's precision was never set, so no decimal was compressed and reading has none to
    // pick up.
    EXPECT_EQ(back.precision, 255);
}

TEST(Structs, DefaultStructWritesOnlyItsAlwaysWrittenFields) {
    // EA 0B is tag 14 opened and closed with nothing inside, FC 14 a zero at tag 20. A default leg
    // at top level has no such brackets and gives no bytes.
    EXPECT_EQ(toHex(encode(Sample{})), "EA 0B FC 14");  // main (nested) and mode (required)
    EXPECT_EQ(toHex(encode(Leg{})), "");
    EXPECT_EQ(kiv::ZelStructBase{}.className(), "kiv::ZelStructBase");
    EXPECT_EQ(Leg{}.className(), "fixture::Leg");
}

TEST(Structs, MissingRequiredFieldFails) {
    // The input ends after an empty `main`, so the search for tag 20 runs out of data.
    Sample s;
    expectError<kiv::ZelDecodeRequireNotExist>(
        [&] { decode(hexBytes("EA 0B"), s); },
        "require field not exist, tag: 20 headType: 1, headTag: 1");
}

TEST(Structs, UnknownFieldsAreSkippedInsideAndBetween) {
    // main (tag 14) carries qty and venue, then unknown tags 5 and 6 (a nested struct with a
    // list) after its last field; then an unknown tag 17 between seq and mode.
    const auto bytes =
        hexBytes("EA 00 07 26 01 78 56 01 61 6A 09 00 01 0C 0B 0B F0 11 01 F0 14 03");
    // The first 0B closes the unknown struct at tag 6, the second closes `main`. A skip that
    // ignored nesting would end `main` at the first one and meet the second in front of the outer
    // fields.
    Sample s;
    decode(bytes, s);
    EXPECT_EQ(s.main.qty, 7);
    EXPECT_EQ(s.main.venue, "x");
    EXPECT_EQ(s.mode, 3);
}

TEST(Structs, PrecisionOfCompressedFieldsIsKeptForTheNextWrite) {
    // ratio at precision 4, price at precision 2, mode; no nested precision.
    const std::string source = codec_test::writtenHex([](auto& os) {
        os.savePrecision(4);
        os.write(1.5f, 5);
        os.restorePrecision();
        os.savePrecision(2);
        os.write(2.25, 6);
        os.restorePrecision();
        os.write(Leg{}, 14);
        os.write(int32_t(7), 20);
    });
    // 1.5 * 10^4 = 15000 = 3A98. 2.25 * 10^2 = 225 = E1, which is above 127 and so takes two
    // bytes.
    EXPECT_EQ(source, "5E 42 3A 98 6E 22 00 E1 EA 0B F0 14 07");

    Sample s;
    decode(hexBytes(source), s);
    // A struct has one precision for all its decimals: it ends with the 4 of `ratio`, not the 2 of
    // the later `price`. `main` held no compressed field and stays at 255.
    EXPECT_EQ(s.precision, 4);
    EXPECT_EQ(s.main.precision, 255);
    EXPECT_EQ(s.price, 2.25);
    const Sample copy = s;
    // Both decimals now go out at precision 4, so the price becomes 22500 = 57E4. The bytes differ
    // from the source while the values stay the same.
    EXPECT_EQ(toHex(encode(copy)), "5E 42 3A 98 6E 42 57 E4 EA 0B F0 14 07");

    // The same values in a struct that was never decoded carry no precision and go out as a plain
    // float and a plain double.
    Sample fresh;
    fresh.ratio = 1.5f;
    fresh.price = 2.25;
    fresh.mode = 7;
    EXPECT_EQ(toHex(encode(fresh)), "54 3F C0 00 00 65 40 02 00 00 00 00 00 00 EA 0B F0 14 07");
}

TEST(Structs, NestedStructsKeepTheirOwnPrecision) {
    Sample s;
    s.main.price = 1.5;
    s.main.precision = 1;
    s.price = 2.5;
    s.precision = 2;
    const auto bytes = encode(s);
    // The outer price is 250 = 00FA at precision 2, the inner one 15 = 0F at precision 1, so the
    // nested struct has to switch the precision for itself.
    EXPECT_EQ(toHex(bytes), "6E 22 00 FA EA 1E 11 0F 0B FC 14");
    Sample back;
    decode(bytes, back);
    EXPECT_EQ(back.precision, 2);
    EXPECT_EQ(back.main.precision, 1);
}

// ---- containers --------------------------------------------------------------------------

TEST(Containers, AbsentOptionalFieldsKeepWhatTheDestinationHeld) {
    // An empty stream makes every field absent. An optional read must then return without clearing
    // or resizing the destination.
    kiv::ZelInputStream is(nullptr, 0);
    std::vector<int32_t> ids{1, 2, 3};
    std::map<int32_t, double> levels{{1, 1.0}};
    Leg leg;
    leg.qty = 4;
    is.read(ids, 1, false);
    is.read(levels, 2, false);
    is.read(leg, 3, false);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(levels.size(), 1u);
    EXPECT_EQ(leg.qty, 4);
    expectError<kiv::ZelDecodeRequireNotExist>([&] { is.read(ids, 1, true); },
                                               "require field not exist, tag: 1");
}

TEST(Containers, PresentEmptyContainersEmptyTheDestination) {
    // A count of zero is a bare 0C. The field is present, so the old contents have to go, unlike
    // with an absent field.
    const auto bytes = hexBytes("19 0C 28 0C");
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    std::vector<std::string> tags{"a"};
    std::map<std::string, std::string> map{{"k", "v"}};
    is.read(tags, 1, true);
    is.read(map, 2, true);
    EXPECT_TRUE(tags.empty());
    EXPECT_TRUE(map.empty());
}

TEST(Containers, ElementsAreReadInPlaceAndTheVectorResized) {
    std::vector<Leg> legs(5);
    legs[0].venue = "old";
    legs[0].qty = 9;
    // Two elements: one with just a venue at tag 2, one with no fields at all.
    const auto bytes = hexBytes("09 00 02 0A 26 01 6E 0B 0A 0B");
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    is.read(legs, 0, true);
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].venue, "n");
    EXPECT_EQ(legs[0].qty, 0);  // reset by the element's readFrom
}

TEST(Containers, DuplicateMapKeyKeepsTheFirstValue) {
    // Two entries with key 1, valued "a" and then "b". The second value has to be read to get past
    // its bytes but must not replace the first.
    const auto bytes = hexBytes("08 00 02 00 01 16 01 61 00 01 16 01 62");
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    std::map<int32_t, std::string> map;
    is.read(map, 0, true);
    EXPECT_EQ(map, (std::map<int32_t, std::string>{{1, "a"}}));
}

TEST(Containers, MapOfBoolStoresAnyNonZeroByteAsTrue) {
    // Key 0 is a bare zero head and its value byte is 5; the value of key 1 is the zero form,
    // which reads as false.
    const auto bytes = hexBytes("08 00 02 0C 10 05 00 01 1C");
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    std::map<int32_t, bool> map;
    is.read(map, 0, true);
    EXPECT_EQ(map, (std::map<int32_t, bool>{{0, true}, {1, false}}));
}

// The bound is the length of the whole buffer, six bytes in the first cases, not what is left
// after the count. An element takes at least its head byte, so a count above the bound cannot be
// genuine.
TEST(Containers, CountsAreCheckedAgainstTheWholeBuffer) {
    std::vector<int32_t> ids;
    std::map<int32_t, int32_t> map;
    auto read = [](const char* hex, auto& destination) {
        const auto bytes = hexBytes(hex);
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        is.read(destination, 0, true);
    };
    // A count equal to the length passes; the elements then are missing.
    expectError<kiv::ZelDecodeRequireNotExist>(
        [&] { read("09 00 06 FF FF FF", ids); },
        "require field not exist, tag: 0 headType: 1, headTag: 1");
    expectError<kiv::ZelDecodeInvalidValue>([&] { read("09 00 07 FF FF FF", ids); },
                                            "invalid size, tag: 0, type: 9, size: 7, headTag: 0");
    expectError<kiv::ZelDecodeInvalidValue>([&] { read("09 00 FF", ids); },
                                            "invalid size, tag: 0, type: 9, size: -1, headTag: 0");
    expectError<kiv::ZelDecodeInvalidValue>([&] { read("08 00 FF", map); },
                                            "invalid map, tag: 0, size: -1, headTag: 0");
    // 2^32 + 2 is cut to 2.
    read("09 03 00 00 00 01 00 00 00 02 00 01 00 02", ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
    // The count is looked up at tag 0. Here it sits at tag 1, so it is missing although a number
    // is present.
    expectError<kiv::ZelDecodeRequireNotExist>([&] { read("09 10 01", ids); },
                                               "require field not exist, tag: 0");
}

TEST(Containers, HeadTypeMismatches) {
    auto read = [](const char* hex, auto& destination) {
        const auto bytes = hexBytes(hex);
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        is.read(destination, 3, true);
    };
    std::vector<int32_t> ids;
    std::map<int32_t, int32_t> map;
    Leg leg;
    using E = kiv::ZelDecodeMismatch;
    // Type 13 is the raw byte form, which suits byte vectors but not a vector of integers.
    expectError<E>([&] { read("3D 00 00 01 01", ids); },
                   "read 'vector' type mismatch, tag: 3, get type: 13.");
    expectError<E>([&] { read("39 0C", map); }, "read 'map' type mismatch, tag: 3, get type: 9.");
    expectError<E>([&] { read("3C", leg); },
                   "read 'struct' type mismatch, tag: 3, get type: 12, headTag: 3.");
}

TEST(Containers, NestedStructCutShortFails) {
    // The struct opens and holds a 1 at tag 0, but no 0B follows, so the search for its end runs
    // past the third byte.
    const auto bytes = hexBytes("3A 00 01");
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    Leg leg;
    expectError<kiv::ZelDecodeException>([&] { is.read(leg, 3, true); },
                                         "buffer overflow when peekBuf, over 3.");
}

// ---- exceptions --------------------------------------------------------------------------

TEST(Exceptions, OneHandlerCatchesTheWholeDecodeFamily) {
    // The parameter is taken by value as its own type, so the `throw` raises exactly the class
    // under test.
    auto caughtAsDecode = [](auto error) {
        try {
            throw error;
        } catch (const kiv::ZelDecodeException&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    EXPECT_TRUE(caughtAsDecode(kiv::ZelDecodeMismatch("m")));
    EXPECT_TRUE(caughtAsDecode(kiv::ZelDecodeRequireNotExist("r")));
    EXPECT_TRUE(caughtAsDecode(kiv::ZelDecodeInvalidValue("i")));
    EXPECT_FALSE(caughtAsDecode(kiv::ZelException("base")));
    // Binding the temporary to a const reference extends its life to the end of the test, so
    // `what()` is still valid below.
    const kiv::ZelException& base = kiv::ZelDecodeInvalidValue("text");
    EXPECT_STREQ(base.what(), "text");
    EXPECT_TRUE((std::is_base_of_v<std::runtime_error, kiv::ZelException>));
}

}  // namespace
