// Field runs on decode and lists of fixed-size structs: whatever the bytes, reading through a run
// gives what reading field by field through the stream gives (values, precision, position, or
// the same failure), and a list written element after element in one run has the bytes of
// element-by-element writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/framework/codec/codec_test_util.h"

namespace {

using codec_test::hexBytes;
using codec_test::toHex;

// Fields of every fixed-size kind, one-byte and two-byte heads, one required.
struct Row : kiv::ZelStructBase {
    int32_t qty = 0;        // 1
    double price = 0.0;     // 2
    int64_t stamp = 0;      // 3, required
    bool live = false;      // 4
    double wide = 0.0;      // 16
    float ratio = 0.0f;     // 17
    int8_t small = 0;       // 18
    uint32_t seq = 0;       // 19

    void resetDefault() { *this = Row(); }
    void readFrom(kiv::ZelInputStream& is) {
        resetDefault();
        const uint8_t saved = is.precision;
        is.precision = kiv::kZelNoPrecision;
        is.read(qty, 1, false);
        is.read(price, 2, false);
        is.read(stamp, 3, true);
        is.read(live, 4, false);
        is.read(wide, 16, false);
        is.read(ratio, 17, false);
        is.read(small, 18, false);
        is.read(seq, 19, false);
        precision = is.precision;
        is.precision = saved;
    }
    template <typename Out>
    void writeFieldsTo(Out& out) const {
        if (qty != 0) out.write(qty, 1);
        if (price != 0.0) out.write(price, 2);
        out.write(stamp, 3);
        if (live) out.write(live, 4);
        if (wide != 0.0) out.write(wide, 16);
        if (ratio != 0.0f) out.write(ratio, 17);
        if (small != 0) out.write(small, 18);
        if (seq != 0) out.write(seq, 19);
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        const uint8_t saved = os.precision;
        os.precision = precision;
        writeFieldsTo(os);
        os.precision = saved;
    }
    bool operator==(const Row& o) const {
        return qty == o.qty && std::bit_cast<uint64_t>(price) == std::bit_cast<uint64_t>(o.price) &&
               stamp == o.stamp && live == o.live &&
               std::bit_cast<uint64_t>(wide) == std::bit_cast<uint64_t>(o.wide) &&
               std::bit_cast<uint32_t>(ratio) == std::bit_cast<uint32_t>(o.ratio) &&
               small == o.small && seq == o.seq && precision == o.precision;
    }
};

// The same struct as the generator writes one whose fields all have a fixed size.
struct FixedRow : Row {
    static constexpr uint32_t kZelFixedFields = 8;
    void writeFields(kiv::ZelFieldRun& run) const {
        run.setPrecision(precision);
        writeFieldsTo(run);
    }
    void readFields(kiv::ZelReadRun& run) {
        static_cast<Row&>(*this) = Row();
        const uint8_t outer = run.beginStruct();
        run.read(qty, 1, false);
        run.read(price, 2, false);
        run.read(stamp, 3, true);
        run.read(live, 4, false);
        run.read(wide, 16, false);
        run.read(ratio, 17, false);
        run.read(small, 18, false);
        run.read(seq, 19, false);
        precision = run.endStruct(outer);
    }
    void readFrom(kiv::ZelInputStream& is) {
        kiv::ZelReadRun run = is.beginRun();
        readFields(run);
        is.endRun(run);
    }
};
static_assert(kiv::ZelFixedStruct<FixedRow>);
static_assert(!kiv::ZelFixedStruct<Row>);

// What a decode ended with: the value and the position, or the failure.
template <typename T>
struct Outcome {
    T value;
    uint64_t cursor = 0;
    uint8_t precision = 0;
    std::string failure;
};

template <typename T>
Outcome<T> decode(const std::vector<char>& bytes) {
    Outcome<T> out;
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    try {
        out.value.readFrom(is);
    } catch (const kiv::ZelException& error) {
        out.failure = std::string(typeid(error).name()) + ": " + error.what();
    }
    out.cursor = is.cursor();
    out.precision = is.precision;
    return out;
}

template <typename A, typename B>
void expectSameOutcome(const Outcome<A>& run, const Outcome<B>& plain, const std::string& hex) {
    EXPECT_EQ(run.failure, plain.failure) << hex;
    if (!plain.failure.empty()) return;
    EXPECT_TRUE(static_cast<const Row&>(run.value) == static_cast<const Row&>(plain.value)) << hex;
    EXPECT_EQ(run.cursor, plain.cursor) << hex;
    EXPECT_EQ(run.precision, plain.precision) << hex;
}

// A row's bytes, then padding that leaves the fast paths room or not.
const char* const kRows[] = {
    "30 00",                                       // only the required field, as ZeroTag
    "12 00 00 00 07 2E 21 03 E9 33 00 00 00 00 00 00 00 2A 40 01",  // in order, compressed
    "10 07 25 40 24 00 00 00 00 00 00 30 05 F5 10 40 24 00 00 00 00 00 00",  // plain, two-byte
    "1E 00 30 05",                                 // compressed with no body
    "10 07 2E 21 03 E9 2E 31 00 30 05",            // the precision taken from the largest
    "10 07 30 05 F0 11 05",                        // float tag 17 read as Char: mismatch
    "10 07 24 3F 80 00 00 30 05",                  // double tag 2 sent as a float
    "10 07 2C 30 05",                              // double tag 2 as ZeroTag
    "10 07 2E 23 00 00 00 30 05",                  // compressed width 3 refused
    "10 07 2E F1 00 30 05",                        // width 1 at precision 15
    "11 01 00 30 05",                              // int32 sent as a Short
    "13 00 00 00 00 00 00 00 01 30 05",            // int32 sent as an Int64: refused
    "10 07 50 09 30 05",                           // unknown tag 5 before tag 3: not found back
    "06 03 61 62 63 10 07 30 05",                  // unknown string tag 0 skipped
    "10 07 30 05 40 02",                           // bool from any non-zero byte
    "10 07 30 05 0B",                              // the struct's end
    "10 07 30 05 4B",                              // an end head carrying a tag
    "10 07 30 05 F0 13 03 00 00 00 00 FF FF FF FF", // uint32 as a 64-bit value
    "10 07 F0 12 FF 30 05",                        // a greater tag before the required one
    "10 07",                                       // the required field missing
    "10 07 33 00 00 00",                           // its body cut short
    "10 07 30 05 F0",                              // a two-byte head cut short
    "10 07 30 05 2E 21",                           // a compressed body cut short
    "F0 01 07 F0 02 05 40 24 00 00 00 00 00 00 F0 03 05",  // small tags in two-byte heads
};

}  // namespace

TEST(ReadRun, GivesWhatFieldByFieldReadsGive) {
    for (const char* row : kRows) {
        for (const size_t padding : {0, 1, 5, 10, 11, 12, 40}) {
            std::vector<char> bytes = hexBytes(row);
            bytes.insert(bytes.end(), padding, '\x0B');
            const std::string hex = toHex(bytes.data(), bytes.size());
            expectSameOutcome(decode<FixedRow>(bytes), decode<Row>(bytes), hex);
        }
    }
}

TEST(ReadRun, EveryIntegerHeadTypeReadsAsTheStreamReadsIt) {
    // Each type nibble under the field's own tag, with full and cut bodies, into fields of each
    // width: int32 (tag 1), int64 (tag 3), bool (tag 4), int8 and uint32 (two-byte tags 18, 19).
    const char* const bodies[] = {"", "85", "80 01", "FF FF 80 00", "81 02 03 04 05 06 07 08"};
    for (unsigned type = 0; type < 16; ++type) {
        for (const char* body : bodies) {
            for (const std::string head : {"1", "3", "4", "F*12", "F*13"}) {
                char first[8];
                std::snprintf(first, sizeof first, "%X", type);
                std::string field = head.substr(0, 1) == "F"
                                        ? "F" + std::string(first) + " " + head.substr(2)
                                        : head + first;
                // The required stamp follows when the field is not the stamp itself.
                std::string row = field + " " + body + (head == "3" ? "" : " 30 05");
                if (head[0] == 'F') row = "30 05 " + field + " " + body;
                for (const size_t padding : {0, 12}) {
                    std::vector<char> bytes = hexBytes(row);
                    bytes.insert(bytes.end(), padding, '\x0B');
                    const std::string hex = toHex(bytes.data(), bytes.size());
                    expectSameOutcome(decode<FixedRow>(bytes), decode<Row>(bytes), hex);
                }
            }
        }
    }
}

TEST(ReadRun, EveryCompressedFormDecodesAsItsScaledInteger) {
    // Each length byte, bodies with the sign bit set and clear, at the end of the input and
    // with room behind it, through a run and through the stream: the value is the body's
    // integer divided by the power of ten, bit for bit, and the precision is the form's.
    const uint64_t bodies[] = {0, 0x0123456789ABCDEF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                               0xFFFFFFFFFFFFFFFF, 0xFE00000000000001};
    for (unsigned lengthByte = 0; lengthByte < 256; ++lengthByte) {
        const unsigned width = lengthByte & 0x0F;
        const unsigned decimals = lengthByte >> 4;
        const bool valid = width == 0 || width == 1 || width == 2 || width == 4 || width == 8;
        for (const uint64_t body : bodies) {
            // The body's leading `width` bytes as a signed integer.
            const int64_t scaled =
                width == 0 ? 0
                           : static_cast<int64_t>(body) >> (64 - 8 * std::min(width, 8u));
            const double expected =
                static_cast<double>(scaled) / static_cast<double>(kiv::kZelPowerOfTen[decimals]);
            for (const size_t padding : {0, 11}) {
                std::vector<char> bytes{'\x2E', static_cast<char>(lengthByte)};
                for (unsigned i = 0; i < std::min(width, 8u); ++i)
                    bytes.push_back(static_cast<char>(body >> (56 - 8 * i)));
                bytes.insert(bytes.end(), {'\x30', '\x05'});
                bytes.insert(bytes.end(), padding, '\x0B');
                const std::string hex = toHex(bytes.data(), bytes.size());
                const auto run = decode<FixedRow>(bytes);
                const auto plain = decode<Row>(bytes);
                expectSameOutcome(run, plain, hex);
                EXPECT_EQ(plain.failure.empty(), valid) << hex;
                if (!valid) continue;
                EXPECT_EQ(std::bit_cast<uint64_t>(plain.value.price),
                          std::bit_cast<uint64_t>(expected))
                    << hex;
                EXPECT_EQ(plain.value.precision, decimals) << hex;
            }
        }
    }
}

TEST(ReadRun, StringsReplaceHeldStringsOfEveryLength) {
    // Through the stream, a run's read and its replacing read: the string read, whatever the
    // held one's length (equal lengths are copied in place); absent, replacing empties it.
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40, 300};
    for (const size_t length : lengths) {
        std::string text(length, ' ');
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
        std::vector<char> field;
        if (length <= 255) {
            field = {'\x16', static_cast<char>(length)};
        } else {
            field = {'\x17', 0, 0, static_cast<char>(length >> 8), static_cast<char>(length)};
        }
        field.insert(field.end(), text.begin(), text.end());
        for (const size_t padding : {0, 12}) {
            for (const bool present : {true, false}) {
                std::vector<char> bytes = present ? field : std::vector<char>{};
                bytes.insert(bytes.end(), padding, '\x0B');
                for (const size_t heldLength : lengths) {
                    const std::string held(heldLength, '#');
                    std::string viaStream = held, viaRun = held, viaReplacing = held;
                    kiv::ZelInputStream stream(bytes.data(), bytes.size());
                    stream.read(viaStream, 1, false);
                    kiv::ZelInputStream runStream(bytes.data(), bytes.size());
                    kiv::ZelReadRun run = runStream.beginRun();
                    run.read(viaRun, 1, false);
                    runStream.endRun(run);
                    kiv::ZelInputStream replacingStream(bytes.data(), bytes.size());
                    kiv::ZelReadRun replacing = replacingStream.beginRun();
                    replacing.readReplacing(viaReplacing, 1, false);
                    replacingStream.endRun(replacing);
                    const std::string what = std::to_string(length) + " over " +
                                             std::to_string(heldLength) + " padded " +
                                             std::to_string(padding);
                    EXPECT_EQ(viaStream, present ? text : held) << what;
                    EXPECT_EQ(viaRun, viaStream) << what;
                    EXPECT_EQ(viaReplacing, present ? text : "") << what;
                    EXPECT_EQ(runStream.cursor(), stream.cursor()) << what;
                    EXPECT_EQ(replacingStream.cursor(), stream.cursor()) << what;
                }
            }
        }
    }
}

namespace {

template <typename T>
struct List : kiv::ZelStructBase {
    std::vector<T> rows;
    void readFrom(kiv::ZelInputStream& is) {
        if (!is.read(rows, 0, false)) rows.clear();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.write(rows, 0);
    }
};

template <typename T>
std::vector<T> sampleRows(size_t count) {
    std::vector<T> rows(count);
    for (size_t i = 0; i < count; ++i) {
        T& row = rows[i];
        row.qty = static_cast<int32_t>(i * 37) - 500;
        row.price = 10.0 + 0.01 * static_cast<double>(i);
        row.stamp = int64_t{1704153600000} + static_cast<int64_t>(i);
        row.live = i % 3 == 0;
        row.wide = i % 5 == 0 ? 0.0 : 1e12 / static_cast<double>(i + 1);
        row.ratio = static_cast<float>(i % 7) * 0.25f;
        row.small = static_cast<int8_t>(i % 200);
        row.seq = static_cast<uint32_t>(i * 2654435761u);
        row.precision = i % 4 == 0 ? kiv::kZelNoPrecision : static_cast<uint8_t>(i % 16);
    }
    return rows;
}

}  // namespace

TEST(ReadRun, FixedStructListsWriteAndReadAsElementByElement) {
    // Past a chunk of elements and across the buffer's growth steps.
    for (const size_t count : {0, 1, 2, 63, 64, 65, 300}) {
        List<FixedRow> fixed;
        List<Row> plain;
        fixed.rows = sampleRows<FixedRow>(count);
        plain.rows = sampleRows<Row>(count);
        kiv::ZelOutputStream<kiv::BufferWriter> fixedOut, plainOut;
        fixed.writeTo(fixedOut);
        plain.writeTo(plainOut);
        const std::vector<char> bytes = plainOut.copyBuffer();
        ASSERT_EQ(toHex(fixedOut.copyBuffer()), toHex(bytes)) << count;

        // Read into lists that are longer, shorter and empty: the rows a plain read gives.
        const auto expected = decode<List<Row>>(bytes);
        ASSERT_EQ(expected.failure, "");
        for (const size_t held : {size_t{0}, count / 2, count + 3}) {
            List<FixedRow> back;
            back.rows = sampleRows<FixedRow>(held);
            kiv::ZelInputStream is(bytes.data(), bytes.size());
            back.readFrom(is);
            ASSERT_EQ(back.rows.size(), count);
            for (size_t i = 0; i < count; ++i)
                EXPECT_TRUE(static_cast<const Row&>(back.rows[i]) == expected.value.rows[i]) << i;
            EXPECT_EQ(is.cursor(), bytes.size());
        }
    }
}

TEST(ReadRun, ListElementsOutOfTheUsualFormReadAsTheStreamReadsThem) {
    const char* const lists[] = {
        "09 00 02 0A 30 05 0B 0A 30 06 0B",                // usual heads
        "09 00 02 F0 00 30 05 0B 0A 30 06 0B",             // an element head in the two-byte form
        "09 00 02 0A 30 05 50 01 0B 0A 30 06 4B",          // an unknown field, an end with a tag
        "09 00 02 0A 30 05 0A 10 01 0B 0B 0A 30 06 0B",    // a nested struct to skip
        "09 00 02 0A 30 05 0B 0C",                         // an element that is not a struct
        "09 00 02 0A 30 05 0B 0A 10 01 0B",                // an element without its required field
        "09 00 03 0A 30 05 0B 0A 30 06 0B",                // a count beyond the elements
        "09 00 01 0A 30 05",                               // an element without its end
    };
    for (const char* list : lists) {
        for (const size_t padding : {0, 11, 30}) {
            std::vector<char> bytes = hexBytes(list);
            bytes.insert(bytes.end(), padding, '\x0B');
            const std::string hex = toHex(bytes.data(), bytes.size());
            const auto run = decode<List<FixedRow>>(bytes);
            const auto plain = decode<List<Row>>(bytes);
            EXPECT_EQ(run.failure, plain.failure) << hex;
            if (!plain.failure.empty()) continue;
            ASSERT_EQ(run.value.rows.size(), plain.value.rows.size()) << hex;
            for (size_t i = 0; i < plain.value.rows.size(); ++i)
                EXPECT_TRUE(static_cast<const Row&>(run.value.rows[i]) == plain.value.rows[i])
                    << hex << " " << i;
            EXPECT_EQ(run.cursor, plain.cursor) << hex;
        }
    }
}

namespace {

// Lists of itself down to a list of rows, to put the rows at any nesting depth.
template <typename T>
struct Nest : kiv::ZelStructBase {
    std::vector<Nest> children;
    std::vector<T> rows;
    void readFrom(kiv::ZelInputStream& is) {
        children.clear();
        rows.clear();
        is.read(children, 0, false);
        is.read(rows, 1, false);
    }
};

std::string nestedRows(int levels) {
    return levels == 0 ? "19 00 01 0A 30 05 0B"
                       : "09 00 01 0A " + nestedRows(levels - 1) + " 0B";
}

}  // namespace

TEST(ReadRun, NestingLimitCountsFixedStructElements) {
    // Two levels per nest (its list, its element): the rows' element, at 2 * levels + 2, is one
    // level too deep from 50 nests.
    std::vector<bool> failed;
    for (const int levels : {47, 48, 49, 50}) {
        const std::vector<char> bytes = hexBytes(nestedRows(levels));
        const auto run = decode<Nest<FixedRow>>(bytes);
        const auto plain = decode<Nest<Row>>(bytes);
        EXPECT_EQ(run.failure, plain.failure) << levels;
        failed.push_back(!run.failure.empty());
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, false, false, true}));
}
