// Compressed decimals: the stream's scaled-integer conversion and width choice pinned against the
// straightforward computation on every boundary, at every precision; and output buffers reused
// across messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/framework/codec/codec_test_util.h"

namespace {

using codec_test::toHex;

// ---- the straightforward computation -------------------------------------------------------

// Keeps the product from being fused with the rounding addition.
double stored(double value) {
    volatile double kept = value;
    return kept;
}

unsigned widthOf(int64_t m) {
    if (m == 0) return 0;
    if (m >= -128 && m <= 127) return 1;
    if (m >= -32768 && m <= 32767) return 2;
    if (m >= INT32_MIN && m <= INT32_MAX) return 4;
    return 8;
}

void appendBigEndian(std::vector<char>& out, uint64_t value, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A compressed decimal field at tag 0 holding m at precision p.
std::vector<char> compressedField(int64_t m, unsigned p) {
    const unsigned width = widthOf(m);
    std::vector<char> out{0x0E, static_cast<char>(p << 4 | width)};
    appendBigEndian(out, static_cast<uint64_t>(m), width);
    return out;
}

// A plain Float (4) or Double (5) field at tag 0.
template <typename T>
std::vector<char> plainField(T x) {
    std::vector<char> out{sizeof(T) == 4 ? char{0x04} : char{0x05}};
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof x);
    appendBigEndian(out, bits, sizeof x);
    return out;
}

// The field as the wire rules describe it: a compressed decimal when the rounded product
// truncates into 64 bits, else the plain double.
std::vector<char> expectedDouble(double x, unsigned p) {
    const double product = stored(static_cast<double>(kiv::kZelPowerOfTen[p]) * x);
    const double rounded = x >= 0 ? product + 0.5 : product - 0.5;
    // Doubles from -2^63 - 2048 (exclusive) to 2^63 (exclusive) truncate into int64.
    if (!(rounded > -9223372036854777856.0 && rounded < 9223372036854775808.0))
        return plainField(x);
    return compressedField(static_cast<int64_t>(rounded), p);
}

// A float is compressed only when its single-precision product rounds into 16 bits.
std::vector<char> expectedFloat(float x, unsigned p) {
    const float product = static_cast<float>(kiv::kZelPowerOfTen[p]) * x;
    const double widened = stored(static_cast<double>(product));
    const double rounded = x >= 0 ? widened + 0.5 : widened - 0.5;
    if (!(rounded > -32769.0 && rounded < 32768.0)) return plainField(x);
    return compressedField(static_cast<int64_t>(rounded), p);
}

// ---- the boundary table --------------------------------------------------------------------

void addWithNeighbours(std::vector<double>& values, double x) {
    for (double v : {x, std::nextafter(x, HUGE_VAL), std::nextafter(x, -HUGE_VAL)}) {
        values.push_back(v);
        values.push_back(-v);
    }
}

// Values whose scaled form sits on a decision at precision p: each power of ten, the integers
// at every width limit and the half-way points next to them, the ends of the 64-bit range,
// and the values without a compressed form.
std::vector<double> boundaryValues(unsigned p) {
    const double scale = static_cast<double>(kiv::kZelPowerOfTen[p]);
    std::vector<double> values;
    for (int k = -17; k <= 20; ++k) addWithNeighbours(values, std::pow(10.0, k));
    const double limits[] = {0,
                             1,
                             2,
                             127,
                             128,
                             129,
                             255,
                             32767,
                             32768,
                             32769,
                             65535,
                             2147483647,
                             2147483648,
                             2147483649,
                             4294967295.0,
                             9007199254740991.0,
                             9007199254740992.0,
                             4611686018427387904.0,
                             9223372036854774784.0,
                             9223372036854775808.0,
                             1e19};
    for (double n : limits) {
        addWithNeighbours(values, n / scale);
        addWithNeighbours(values, (n + 0.5) / scale);
        addWithNeighbours(values, (n - 0.5) / scale);
        addWithNeighbours(values, (n + 1.5) / scale);
    }
    for (double v :
         {0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
          std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), 0.125, 2.5, 3000.5, 0.004}) {
        values.push_back(v);
        values.push_back(-v);
    }
    return values;
}

template <typename T>
std::string written(T value, unsigned p, bool withRoom) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    // A fresh stream takes the field in growth steps; one with room writes it in one go.
    if (withRoom) os.reserveAhead(64);
    os.precision = static_cast<uint8_t>(p);
    os.write(value, 0);
    return toHex(os.copyBuffer());
}

TEST(CompressedDecimal, DoubleMatchesTheStraightforwardComputationOnEveryBoundary) {
    for (unsigned p = 0; p <= kiv::kZelMaxPrecision; ++p) {
        for (double x : boundaryValues(p)) {
            const std::string expected = toHex(expectedDouble(x, p));
            for (bool withRoom : {false, true}) {
                ASSERT_EQ(written(x, p, withRoom), expected)
                    << "precision " << p << ", value " << x << " (" << std::hexfloat << x
                    << std::defaultfloat << "), room " << withRoom;
            }
        }
    }
}

// Registers above 15 (255 being "none") keep every value in its plain form.
TEST(CompressedDecimal, RegistersAboveFifteenWritePlainValues) {
    for (unsigned p : {16u, 17u, 100u, 254u, 255u}) {
        for (double x : boundaryValues(2)) {
            for (bool withRoom : {false, true}) {
                ASSERT_EQ(written(x, p, withRoom), toHex(plainField(x)))
                    << "precision " << p << ", value " << x << ", room " << withRoom;
                const auto f = static_cast<float>(x);
                ASSERT_EQ(written(f, p, withRoom), toHex(plainField(f)))
                    << "precision " << p << ", value " << f << ", room " << withRoom;
            }
        }
    }
}

TEST(CompressedDecimal, FloatMatchesTheStraightforwardComputationOnEveryBoundary) {
    for (unsigned p = 0; p <= kiv::kZelMaxPrecision; ++p) {
        for (double source : boundaryValues(p)) {
            const auto x = static_cast<float>(source);
            const std::string expected = toHex(expectedFloat(x, p));
            for (bool withRoom : {false, true}) {
                ASSERT_EQ(written(x, p, withRoom), expected)
                    << "precision " << p << ", value " << x << ", room " << withRoom;
            }
        }
    }
}

// The width is read off the rounded double; it must agree with the integer it truncates to.
TEST(CompressedDecimal, WidthFromTheRoundedValueAgreesWithTheInteger) {
    for (unsigned p = 0; p <= kiv::kZelMaxPrecision; ++p) {
        for (double x : boundaryValues(p)) {
            kiv::zel_detail::ScaledDecimal scaled{};
            if (!kiv::zel_detail::scaleDouble(x, p, scaled)) continue;
            ASSERT_EQ(kiv::zel_detail::truncatedWidth(scaled.rounded), widthOf(scaled.integer))
                << "precision " << p << ", value " << std::hexfloat << x;
        }
    }
}

// ---- reused and presized output buffers ----------------------------------------------------

struct Level : kiv::ZelStructBase {
    Level() {}
    double price = 0;
    std::string venue;
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        os.write(price, 0);
        if (!venue.empty()) os.write(venue, 1);
        os.restorePrecision();
    }
    void readFrom(kiv::ZelInputStream&) {}
};

std::vector<Level> ladder(size_t count, size_t firstVenueSize) {
    std::vector<Level> levels(count);
    for (size_t i = 0; i < count; ++i) {
        levels[i].price = 10.0 + 0.01 * static_cast<double>(i);
        levels[i].venue = std::string(i == 0 ? firstVenueSize : i % 7, 'v');
    }
    return levels;
}

// The bytes a list gives when every element is written through the ordinary growth steps.
template <typename W>
std::string elementByElement(const std::vector<Level>& levels, uint8_t precision, uint8_t tag) {
    kiv::ZelOutputStream<W> os;
    os.precision = precision;
    os.writeHead(kiv::ZelHeadType::List, tag);
    os.write(static_cast<int32_t>(levels.size()), 0);
    for (const Level& level : levels) os.write(level, 0);
    return toHex(os.copyBuffer());
}

TEST(OutputBuffers, ListsSizedAheadWriteTheSameBytes) {
    // Elements larger, smaller and far larger than the first one.
    for (const size_t firstVenue : {size_t{0}, size_t{3}, size_t{300}}) {
        for (const size_t count : {size_t{1}, size_t{2}, size_t{1000}}) {
            for (const uint8_t precision : {uint8_t{255}, uint8_t{2}}) {
                const std::vector<Level> levels = ladder(count, firstVenue);
                kiv::ZelOutputStream<kiv::BufferWriterString> os;
                os.precision = precision;
                os.write(levels, 3);
                EXPECT_EQ(toHex(os.copyBuffer()),
                          elementByElement<kiv::BufferWriterString>(levels, precision, 3))
                    << firstVenue << " " << count;
                EXPECT_LE(os.length, os.capacity);
            }
        }
    }
}

TEST(OutputBuffers, ClearedStreamKeepsItsBufferAndWritesTheSameBytes) {
    const std::vector<Level> big = ladder(200, 5);
    const std::vector<Level> small = ladder(3, 1);
    kiv::ZelOutputStream<kiv::BufferWriter> os;
    os.write(big, 0);
    const std::string bigBytes = toHex(os.copyBuffer());
    const char* const block = os.buffer;
    const uint64_t capacity = os.capacity;

    os.precision = 4;
    os.savePrecision(7);  // left unbalanced on purpose: clear starts over
    os.clear();
    EXPECT_EQ(os.length, 0u);
    EXPECT_EQ(os.precision, kiv::kZelNoPrecision);
    EXPECT_TRUE(os.precisionStack.empty());
    os.write(small, 0);
    EXPECT_EQ(os.buffer, block);
    EXPECT_EQ(os.capacity, capacity);
    EXPECT_EQ(toHex(os.copyBuffer()), elementByElement<kiv::BufferWriter>(small, 255, 0));

    os.clear();
    os.write(big, 0);
    EXPECT_EQ(toHex(os.copyBuffer()), bigBytes);
    EXPECT_EQ(os.buffer, block);
}

TEST(OutputBuffers, TakenBytesLandInTheCallersStorage) {
    const std::vector<Level> levels = ladder(50, 2);
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(levels, 0);
    const std::vector<char> expected = os.copyBuffer();

    std::vector<char> out;
    out.reserve(4096);
    const char* const storage = out.data();
    os.swapBuffer(out);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.data(), storage);  // the caller's capacity sufficed: no new block
    EXPECT_EQ(os.buffer, nullptr);
    EXPECT_EQ(os.capacity, 0u);

    // Without room of its own the target takes the container the bytes were written into.
    os.write(levels, 0);
    const char* const written = os.buffer;
    std::vector<char> small;
    os.swapBuffer(small);
    EXPECT_EQ(small, expected);
    EXPECT_EQ(small.data(), written);
    os.write(levels, 0);
    const char* const again = os.buffer;
    const std::vector<char> taken = os.takeBuffer();
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(taken.data(), again);

    // An empty stream empties the target.
    kiv::ZelOutputStream<kiv::BufferWriterString> empty;
    std::string text = "old";
    empty.swapBuffer(text);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(empty.takeBuffer().empty());
}

}  // namespace

namespace {

// Fields of every fixed-size kind, some at tags from 15 (two-byte heads), some without a
// compressed form.
template <typename Out>
void writeFixedFields(Out& out) {
    out.write(true, 1);
    out.write(static_cast<uint8_t>(200), 2);
    out.write(static_cast<int16_t>(-300), 3);
    out.write(static_cast<uint16_t>(65535), 4);
    out.write(static_cast<int32_t>(-70000), 14);
    out.write(static_cast<uint32_t>(4000000000u), 15);
    out.write(static_cast<int64_t>(INT64_MIN), 16);
    out.write(0.125f, 17);
    out.write(1e30f, 18);
    out.write(-123.456, 19);
    out.write(std::numeric_limits<double>::quiet_NaN(), 20);
    out.write(9.3e18, 200);
}
constexpr uint64_t kFixedFieldCount = 12;

}  // namespace

TEST(OutputBuffers, FieldRunWritesTheBytesOfFieldByFieldWrites) {
    // Prefixes put the run on both sides of every growth step of the first few hundred bytes.
    for (const uint8_t precision : {uint8_t{255}, uint8_t{2}, uint8_t{15}}) {
        for (size_t prefix = 0; prefix < 300; ++prefix) {
            const std::string filler(prefix, 'x');
            kiv::ZelOutputStream<kiv::BufferWriter> fieldByField;
            kiv::ZelOutputStream<kiv::BufferWriter> asRun;
            for (auto* os : {&fieldByField, &asRun}) {
                os->precision = precision;
                if (prefix > 0) os->write(filler, 0);
            }
            writeFixedFields(fieldByField);
            kiv::ZelFieldRun run = asRun.beginRun(kFixedFieldCount);
            writeFixedFields(run);
            asRun.endRun(run);
            ASSERT_EQ(toHex(asRun.copyBuffer()), toHex(fieldByField.copyBuffer()))
                << int{precision} << " " << prefix;
            EXPECT_LE(asRun.length, asRun.capacity);
        }
    }
}
