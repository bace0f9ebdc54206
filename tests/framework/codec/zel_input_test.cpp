// The input stream: field lookup and skipping, accepted head types, and the failures with their
// exact texts.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "tests/framework/codec/codec_test_util.h"

namespace {

using codec_test::expectError;
using codec_test::hexBytes;

// The hex strings hold fields, each a head followed by its body. A head has the tag in its high
// four bits and the type in its low four: "36 02 68 69" is tag 3, type 6 (String1), length 2,
// "hi". A high half of F puts the tag in the next byte, so "F0 14 2A" is tag 20, a Char, value 42.
class InputStream : public ::testing::Test {
  protected:
    // Replaces the previous stream, so a reference from an earlier call dangles after the next
    // one. Tests that call this repeatedly go through stream_ instead.
    kiv::ZelInputStream& over(const char* hex) {
        bytes_ = hexBytes(hex);
        stream_ = std::make_unique<kiv::ZelInputStream>(bytes_.data(), bytes_.size());
        return *stream_;
    }

    // Backs the pointer given to stream_. Declared first, so it is destroyed after the stream.
    std::vector<char> bytes_;
    std::unique_ptr<kiv::ZelInputStream> stream_;
};

TEST_F(InputStream, AbsentFieldsLeaveOptionalDestinationsAndFailRequiredOnes) {
    auto& is = over("");
    // Values other than the defaults, so that an optional read that wrote anything would show.
    int32_t i32 = 9;
    std::string s = "kept";
    double d = 2.5;
    is.read(i32, 1, false);
    is.read(s, 1, false);
    is.read(d, 1, false);
    EXPECT_EQ(i32, 9);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(d, 2.5);

    // Each read has its own wording.
    int8_t i8;
    bool b;
    int16_t i16;
    int64_t i64;
    std::vector<char> blob;
    using E = kiv::ZelDecodeRequireNotExist;
    expectError<E>([&] { is.read(i64, 3, true); }, "require field not exist, tag: 3");
    // The buffer is empty, so the headType and headTag in this text do not come from a head in the
    // data. The Char and bool texts below differ from the others by their closing dot.
    expectError<E>([&] { is.read(i32, 2, true); },
                   "require field not exist, tag: 2 headType: 1, headTag: 1");
    expectError<E>([&] { is.read(i8, 1, true); }, "require field not exist, tag: 1.");
    expectError<E>([&] { is.read(b, 1, true); }, "require field not exist, tag: 1.");
    expectError<E>([&] { is.read(i16, 4, true); }, "require field not exist, tag: 4");
    expectError<E>([&] { is.read(s, 5, true); }, "require field not exist, tag: 5");
    expectError<E>([&] { is.read(blob, 6, true); }, "require field not exist, tag: 6");
    expectError<E>([&] { is.read(d, 7, true); }, "require field not exist, tag: 7");
}

TEST_F(InputStream, ZeroTagAndNarrowHeadsWidenWithSign) {
    int8_t i8 = 1;
    int16_t i16 = 1;
    int32_t i32 = 1;
    int64_t i64 = 1;
    // Four ZeroTag heads at tags 1 to 4, with no body bytes. The variables start at 1, so the OR
    // is zero only if all four reads stored a zero.
    over("1C 2C 3C 4C");
    stream_->read(i8, 1, true);
    stream_->read(i16, 2, true);
    stream_->read(i32, 3, true);
    stream_->read(i64, 4, true);
    EXPECT_EQ(i8 | i16 | i32 | i64, 0);

    // A Char FF, a Short FF 7F and an Int32 80 00 00 00, each read into a wider integer. Without
    // sign extension they would give 255, 65407 and 2147483648 instead of -1, -129 and
    // -2147483648.
    over("20 FF 31 FF 7F 42 80 00 00 00");
    stream_->read(i32, 2, true);
    stream_->read(i64, 3, true);
    int64_t fromInt32 = 0;
    stream_->read(fromInt32, 4, true);
    EXPECT_EQ(i32, -1);
    EXPECT_EQ(i64, -129);
    EXPECT_EQ(fromInt32, -2147483648LL);
}

TEST_F(InputStream, WiderHeadsAreRefusedNotTruncated) {
    using E = kiv::ZelDecodeMismatch;
    // Tag 4, Int64, 0x12A05F200, which is 5000000000. Cut to 32 bits it would read as 705032704,
    // so a truncating read would return a believable wrong number.
    const char* int64Field = "43 00 00 00 01 2A 05 F2 00";
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64 = 0;
    std::string s;
    over(int64Field);
    expectError<E>([&] { stream_->read(i32, 4, true); },
                   "read 'Int32' type mismatch, tag: 4, get type: 3.");
    over(int64Field);
    expectError<E>([&] { stream_->read(i16, 4, true); },
                   "read 'Short' type mismatch, tag: 4, get type: 3, headTag: 4.");
    over("42 00 01 00 00");
    expectError<E>([&] { stream_->read(i8, 4, true); },
                   "read 'Char' type mismatch, tag: 4, headTag: 4, get type: 2.");
    over("46 00");
    expectError<E>([&] { stream_->read(i64, 4, true); },
                   "read 'Int64' type mismatch, tag: 4, headTag: 4, get type: 6.");
    // ZeroTag stands for a zero number; it is not accepted as an empty string.
    over("1C");
    expectError<E>([&] { stream_->read(s, 1, true); },
                   "read 'string' type mismatch, tag: 1, get type: 12.");
    over(int64Field);
    stream_->read(i64, 4, true);
    EXPECT_EQ(i64, 5000000000LL);
}

TEST_F(InputStream, BoolIsAnyNonZeroByte) {
    bool b = false;
    over("10 02");
    stream_->read(b, 1, true);
    EXPECT_TRUE(b);
    // b is true from the read above, so false here shows that ZeroTag was stored and not just
    // passed over.
    over("1C");
    stream_->read(b, 1, true);
    EXPECT_FALSE(b);
}

TEST_F(InputStream, LookupSkipsSmallerTagsAndStopsBeforeGreaterOnes) {
    // Tags 1, 3 and 7.
    auto& is = over("10 01 36 02 68 69 70 07");
    // The lookup of tag 5 skips the Char at tag 1 and the string at tag 3, then stops in front of
    // the head 70. Had it consumed that head, the next read would take the body 07 for a head and
    // miss tag 7.
    int32_t value = -5;
    is.read(value, 5, false);
    EXPECT_EQ(value, -5);
    is.read(value, 7, true);
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(is.atEnd());
}

TEST_F(InputStream, FieldsOutOfOrderAreNotFoundBackwards) {
    // Tags 7, 8 and 5. After tag 7 is read, the lookup of tag 5 meets 8, which is greater, and
    // gives up, although tag 5 follows. Writers therefore have to emit tags in ascending order.
    auto& is = over("70 07 80 08 50 05");
    int32_t seven = 0, five = 0;
    is.read(seven, 7, true);
    is.read(five, 5, false);
    EXPECT_EQ(seven, 7);
    EXPECT_EQ(five, 0);
}

TEST_F(InputStream, StructEndStopsEveryLookupWhateverItsTag) {
    // 5B is a StructEnd with tag 5. Tag 5 is below 9 and would be skipped by tag alone, letting
    // the lookup run out of the struct. The cursor stays at 0 so that the reader of the struct can
    // still consume the end.
    auto& is = over("5B 60 01");
    int32_t value = 0;
    is.read(value, 9, false);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(is.cursor(), 0u);
    EXPECT_EQ(is.readHead().type, kiv::ZelHeadType::StructEnd);
}

TEST_F(InputStream, BrokenFieldsMetWhileLookingCountAsAbsent) {
    // The string claims 4096 bytes and three remain. The tag 9 field behind it holds 1, so a
    // lookup that got past the broken field would change value from 3.
    int32_t value = 3;
    // A String4 at tag 4 claiming more bytes than remain.
    over("47 00 00 10 00 61 90 01");
    stream_->read(value, 9, false);
    EXPECT_EQ(value, 3);
    // Type 15 cannot be skipped.
    over("1F 90 01");
    stream_->read(value, 9, false);
    EXPECT_EQ(value, 3);
    // A head cut in the middle: required then fails as absent, not as an overflow.
    over("F0");
    // F0 announces a tag in the next byte, and there is none. The lookup swallows the overflow, so
    // the caller sees a missing field.
    expectError<kiv::ZelDecodeRequireNotExist>(
        [&] { stream_->read(value, 20, true); },
        "require field not exist, tag: 20 headType: 1, headTag: 1");
}

TEST_F(InputStream, SkipsEveryTypeToReachALaterTag) {
    // Char, Short, Int32, Int64, Float, Double, String1, String4, Map of 2 entries, List of 2,
    // nested struct with a nested struct, ZeroTag, SimpleList, CompressedDouble of long-length 3
    // (invalid to read, skipped as 1 + 3 bytes), then tag 20.
    auto& is = over(
        "00 01  01 00 02  02 00 00 00 03  03 00 00 00 00 00 00 00 04  04 3F 80 00 00"
        "  05 3F F0 00 00 00 00 00 00  06 02 61 62  07 00 00 00 01 63"
        "  08 00 02 00 01 16 01 61 00 02 16 01 62  09 00 02 0C 06 00"
        "  0A 00 01 1A 0C 0B 0B  0C  0D 00 00 02 AA BB  0E 23 01 02 03"
        "  F0 14 2A");
    // The skipped fields all have tag 0, so the lookup passes over them. Counts and lengths inside
    // containers are fields themselves, as in "08 00 02", a Map whose count is the Char 2. A skip
    // that is off by a byte loses step with the heads, and atEnd confirms that the last field
    // ended exactly at the end.
    int32_t value = 0;
    is.read(value, 20, true);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(is.atEnd());
}

TEST_F(InputStream, SkipFieldFailures) {
    // skipField gets the type from its caller and starts at the body, so these buffers do not
    // begin with the head of the skipped field.
    over("00");
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->skipField(static_cast<kiv::ZelHeadType>(15)); },
        "skipField with invalid type, type value:15.");
    over("31");  // inner head of a SimpleList that is not a Char
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->skipField(kiv::ZelHeadType::SimpleList); },
        "skipField with invalid type, type value: 13, 1, headTag: 3.");
    over("0A 00 01");  // struct without its end
    // Called directly, skipField lets the overflow out, unlike a lookup, which turns it into an
    // absent field.
    expectError<kiv::ZelDecodeException>([&] { stream_->skipField(kiv::ZelHeadType::StructBegin); },
                                         "buffer overflow when peekBuf, over 3.");
}

TEST_F(InputStream, MapSkipCoversTwiceTheCount) {
    // The count 3 is followed by six fields, keys at tag 0 and values at tag 1. Skipping one field
    // too many would swallow tag 2.
    auto& is = over("00 03 0C 1C 0C 1C 0C 1C 20 05");
    is.skipField(kiv::ZelHeadType::Map);
    int32_t value = 0;
    is.read(value, 2, true);
    EXPECT_EQ(value, 5);
}

TEST_F(InputStream, StringLengthLimits) {
    std::string s;
    // One above the limit of 104857600. No body bytes follow, yet the size error is the one
    // raised, so the limit is checked before the remaining length.
    over("17 06 40 00 01");  // 104857601
    expectError<kiv::ZelDecodeInvalidValue>(
        [&] { stream_->read(s, 1, true); },
        "invalid string size, tag: 1, size: 104857601, headTag: 1");
    over("17 06 40 00 00 61");  // exactly the limit passes the check; the bytes are missing
    expectError<kiv::ZelDecodeException>([&] { stream_->read(s, 1, true); },
                                         "buffer overflow when peekBuf, over 6.");
    // Length 5 with one byte present. The number after "over" in these overflow texts equals the
    // size of the buffer, here 3.
    over("16 05 61");
    expectError<kiv::ZelDecodeException>([&] { stream_->read(s, 1, true); },
                                         "buffer overflow when peekBuf, over 3.");
}

TEST_F(InputStream, ByteVectorForms) {
    // Starts longer than the results, so leftover elements would show.
    std::vector<char> blob{9, 9, 9};
    // SimpleList at tag 5: the inner head 00 (Char), the length as the Char field 00 02, then the
    // two raw bytes without heads. The List form below gives each element its own head.
    over("5D 00 00 02 01 02");
    stream_->read(blob, 5, true);
    EXPECT_EQ(blob, (std::vector<char>{1, 2}));
    over("59 00 03 00 07 0C 00 FF");  // a List of Char and ZeroTag
    stream_->read(blob, 5, true);
    EXPECT_EQ(blob, (std::vector<char>{7, 0, -1}));

    over("5D 01 00 01");
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->read(blob, 5, true); },
        "type mismatch, tag: 5, type: 13, 1, headTag: 5, hheadTag: 0");
    // The claimed size 9 exceeds the whole buffer of 5 bytes and is refused as invalid; the List
    // form below meets the same bound.
    over("5D 00 00 09 01");
    expectError<kiv::ZelDecodeInvalidValue>([&] { stream_->read(blob, 5, true); },
                                            "invalid size, tag: 5, type: 13, 0, size: 9");
    over("59 00 09 00 01");
    expectError<kiv::ZelDecodeInvalidValue>([&] { stream_->read(blob, 5, true); },
                                            "invalid size, tag: 5, type: 9, size: 9");
    over("5D 00 00 05 01");  // within the buffer's length, beyond what is left
    expectError<kiv::ZelDecodeException>([&] { stream_->read(blob, 5, true); },
                                         "buffer overflow when skip, over 5.");
    over("56 00");
    expectError<kiv::ZelDecodeMismatch>([&] { stream_->read(blob, 5, true); },
                                        "type mismatch, tag: 5, type: 6");
}

TEST_F(InputStream, FloatingPointHeads) {
    double d = 0;
    float f = 0;
    over("34 3F C0 00 00");
    stream_->read(d, 3, true);
    EXPECT_EQ(d, 1.5);
    over("3C");
    // Set away from zero so that the ZeroTag read has something to overwrite.
    d = 7;
    stream_->read(d, 3, true);
    EXPECT_EQ(d, 0.0);
    over("34 3F C0 00 00");
    stream_->read(f, 3, true);
    EXPECT_EQ(f, 1.5f);
    // A compressed decimal: in 21 the high half is precision 2 and the low half the byte length 1,
    // and 7D is 125, so the value is 125 / 100 = 1.25.
    over("3E 21 7D");
    stream_->read(f, 3, true);
    EXPECT_EQ(f, 1.25f);

    // This is 1.5, which a float holds exactly, so the refusal depends on the head type and not on
    // the value.
    over("35 3F F8 00 00 00 00 00 00");
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->read(f, 3, true); },
        "read 'Float' type mismatch, tag: 3, get type: 5, headTag: 3.");
    over("46 01 61");
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->read(d, 4, true); },
        "read 'Double' type mismatch, tag: 4, get type: 6, headType: 4.");
    over("35 3F F8 00");
    expectError<kiv::ZelDecodeException>([&] { stream_->read(d, 3, true); },
                                         "buffer overflow when peekBuf, over 4.");
}

TEST_F(InputStream, CompressedDecimalsRaiseThePrecisionRegister) {
    // readDoubleCompress starts behind the head, so the buffer opens with the precision and length
    // byte. 20 means precision 2 and no body bytes: the value is zero, yet the register still
    // rises to 2.
    auto& is = over("20");
    double d = 1;
    is.readDoubleCompress(d, 3);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(is.precision, 2);

    // Three body bytes are present, so the failure comes from the length itself. Skipping is more
    // lenient: the skip test passes over the same form.
    over("23 00 00 00");
    expectError<kiv::ZelDecodeMismatch>(
        [&] { stream_->readDoubleCompress(d, 3); },
        "readDoubleCompress error, wrong long-length! Tag: 3, precision: 2, long-length: 3.");

    // The register keeps the largest precision met.
    over("1E 41 05 2E 21 05");
    // The first field is 5 with precision 4, giving 0.0005; the second is 5 with precision 2,
    // giving 0.05. The register stays at 4 after the second.
    double a = 0, b = 0;
    stream_->read(a, 1, true);
    stream_->read(b, 2, true);
    EXPECT_EQ(stream_->precision, 4);
    EXPECT_EQ(a, 0.0005);
    EXPECT_EQ(b, 0.05);
}

// A field read where eight body bytes certainly follow its head takes a shortcut; the result,
// the cursor, the register and the failures must be those of a complete field at the very end.
struct FieldOutcome {
    // Doubles are kept as bits because NaN does not equal itself, and comparing values would also
    // miss the sign of a zero.
    std::string value;  // the value's bits, or the failure's text
    uint64_t cursor = 0;
    uint8_t precision = 0;
    bool operator==(const FieldOutcome&) const = default;
};

template <typename T>
FieldOutcome readTag1(const std::vector<char>& bytes) {
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    FieldOutcome outcome;
    try {
        T value{};
        is.read(value, 1, true);
        if constexpr (std::is_same_v<T, double>)
            outcome.value = std::to_string(std::bit_cast<uint64_t>(value));
        else
            outcome.value = std::to_string(value);
    } catch (const kiv::ZelDecodeException& e) {
        outcome.value = e.what();
    }
    // Recorded after a failure as well, so both paths must leave the cursor and the register in
    // the same state when they throw.
    outcome.cursor = is.cursor();
    outcome.precision = is.precision;
    return outcome;
}

TEST(InputShortcut, FieldWithRoomBehindReadsAsAtTheEnd) {
    // Compressed forms with body lengths 0, 1, 2, 4 and 8, then the lengths 3 and 15, plain
    // doubles including a NaN, a float, a ZeroTag, a field of tag 2 where tag 1 is wanted, tag 1
    // in a two-byte head, and a Char head.
    const char* doubles[] = {
        "1E 20", "1E 21 85", "1E 22 80 00", "1E F4 7F FF FF FF", "1E 08 80 00 00 00 00 00 00 00",
        "1E 23 00 00 00", "1E 2F 00", "15 3F F0 00 00 00 00 00 00", "15 7F F8 00 00 00 00 00 01",
        "14 3F C0 00 00", "1C", "2E 21 05", "F5 01 3F F0 00 00 00 00 00 00", "10 05"};
    // The lowest value of Char, Short and Int32 and a near-lowest Int64 test the sign at each
    // width. The last three are a Float head, a later tag and a StructEnd, which ends the lookup
    // although its tag is 1.
    const char* integers[] = {"10 80", "11 80 00", "12 80 00 00 00", "13 80 00 00 00 00 00 00 01",
                              "1C", "14 00 00 00 00", "20 01", "1B"};
    // Ten ZeroTag fields of later tags: room enough behind any field, and nothing read.
    const std::vector<char> room = hexBytes("2C 3C 4C 5C 6C 7C 8C 9C AC BC");
    // Each hex must be a complete field. A truncated one would overflow when alone but take its
    // missing bytes from room when followed, and the outcomes would rightly differ.
    const auto check = [&](const char* hex, auto read) {
        const std::vector<char> alone = hexBytes(hex);
        std::vector<char> followed = alone;
        followed.insert(followed.end(), room.begin(), room.end());
        EXPECT_EQ(read(alone), read(followed)) << hex;
    };
    for (const char* hex : doubles) check(hex, readTag1<double>);
    for (const char* hex : integers) check(hex, readTag1<int64_t>);
}

}  // namespace
