#pragma once
// Streams of the tagged binary codec: ZelInputStream decodes fields by tag from a borrowed byte
// range, ZelOutputStream<W> appends fields to a buffer owned by one of three writers.
//
// What generated structs call (S derives from kiv::ZelStructBase):
//
//   void S::readFrom(kiv::ZelInputStream& is) {
//       resetDefault();
//       const uint8_t savedPrecision = is.precision;  // the enclosing struct's register
//       is.precision = kiv::kZelNoPrecision;
//       is.read(field, tag, required);               // each field, ascending tags
//       {                                            // two or more fixed-size fields or
//           kiv::ZelReadRun run = is.beginRun();     // strings in a row: position and
//           run.read(a, tag, required);              // register in locals
//           run.readReplacing(s, tag, required);     // a string the reset left: empty if absent
//           is.endRun(run);
//       }
//       precision = is.precision;                    // largest precision met among own fields
//       is.precision = savedPrecision;
//   }
//
// A struct whose fields all have a fixed size or are strings also has an inline
// `readFields(ZelReadRun&)` (reset, run.beginStruct(), the reads, run.endStruct()); with
// fixed-size fields only, `writeFields(ZelFieldRun&)` and `kZelFixedFields` as well. Lists of
// such structs are read (and written) element after element through one run.
//   template <typename W>
//   void S::writeTo(kiv::ZelOutputStream<W>& os) const {
//       const uint8_t savedPrecision = os.precision;
//       os.precision = precision;                    // the struct's own byte
//       if (os.capacity == 0)                        // a fresh output: sized once
//           os.reserveAhead(zelSizeBound() + kiv::kZelBoundSlack);
//       if (field != default) os.write(field, tag);  // each written field, ascending tags
//       {                                            // two or more fixed-size fields in a row
//           kiv::ZelFieldRun run = os.beginRun(2);   // room for both, checked once
//           if (a != 0) run.write(a, tag);
//           if (b != 0.0) run.write(b, tag);
//           os.endRun(run);
//       }
//       os.precision = savedPrecision;
//   }
//
// `read(field, tag, required)` and `write(field, tag)` exist for: bool, char, int8_t, uint8_t,
// int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string, byte
// vectors (std::vector<char>, std::vector<int8_t>, std::vector<uint8_t>), std::vector<T> and
// std::map<K, V> of any of these, and nested structs S (`write(s, tag, keepEmpty = true)`).
// Unsigned 32-bit values travel as 64-bit integers; every other unsigned type as the signed
// type of its width would, except uint16_t, which goes as a 32-bit integer.
//
// A struct should have a user-provided default constructor (the one setting declared defaults):
// value-initialising a struct whose constructor is implicit zero-fills the whole object first,
// for every element of a vector being read.
//
// Taking the bytes: `takeBuffer()` (vector or string writer), `swapBuffer(out)`, or
// `copyBuffer()` (any writer); `buffer` and `length` are public. BufferWriter grows a heap block
// without zero-filling it; the vector and string writers write into the container they hand
// over, so taking it copies nothing. A generated struct written into an empty stream sizes it
// once from its `zelSizeBound()`, so a fresh output is allocated once and never grows.
//
// A sender that encodes message after message keeps one stream and clears it; clearing keeps the
// capacity, so the steady state allocates nothing:
//
//   kiv::ZelOutputStream<kiv::BufferWriter> os;              // lives as long as the sender
//   os.clear(); message.writeTo(os); send(os.buffer, os.length);
//
// The file holds what both sides share (the precision stack, byte loads, integer widths), the
// encoding helpers ZelFieldRun and the output stream build on (scaled decimals and their
// rounding, the raw and step sinks, the integer, compressed and floating-point emitters),
// ZelFieldRun itself, and the input side's declarations. The writers, the size bound and
// ZelOutputStream are in zel_output_stream.h, the input side's inline definitions in
// zel_input_inline.h; both are included at the end of this one.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_head.h"
#include "framework/codec/zel_struct_base.h"

// The per-field reads and writes are a handful of instructions each; generated code calls them
// field after field, so they are forced inline rather than left to the inliner's budget.
#define KIV_ZEL_HOT [[gnu::always_inline]] inline
#define KIV_ZEL_LAMBDA_HOT __attribute__((always_inline))

namespace kiv {

template <typename T>
concept ZelStruct = std::is_base_of_v<ZelStructBase, T>;

// Element types stored raw in a byte vector (SimpleList).
template <typename T>
inline constexpr bool kZelIsByte =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

// Saved precision registers, one byte per open struct. Realistic nesting stays in the inline
// bytes, so neither an encode nor a decode allocates for it.
class ZelPrecisionStack {
  public:
    void push_back(uint8_t value) {
        if (size_ < kInline)
            inline_[size_] = value;
        else
            spill_.push_back(value);
        ++size_;
    }
    // The register saved last, taken off the stack; "no precision" when nothing is saved (an
    // unbalanced end of struct in bad input).
    uint8_t popOrNone() {
        if (size_ == 0) return kZelNoPrecision;
        const uint8_t value = back();
        pop_back();
        return value;
    }
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    void clear() noexcept {
        size_ = 0;
        spill_.clear();
    }

  private:
    uint8_t back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void pop_back() {
        if (size_ > kInline) spill_.pop_back();
        --size_;
    }

    static constexpr uint32_t kInline = 32;
    uint8_t inline_[kInline];
    uint32_t size_ = 0;
    std::vector<uint8_t> spill_;
};

namespace zel_detail {

template <typename U>
inline U byteSwap(U value) noexcept {
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(value);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(value);
    else if constexpr (sizeof(U) == 8)
        return __builtin_bswap64(value);
    else
        return value;
}

template <typename T>
inline T loadBigEndian(const uint8_t* p) noexcept {
    using U = std::make_unsigned_t<T>;
    U raw;
    std::memcpy(&raw, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) raw = byteSwap(raw);
    return static_cast<T>(raw);
}

// Shift between an integer body of `width` (0..8) bytes and a 64-bit word: (64 - 8 * width) & 63,
// read from a table rather than computed in four instructions per field. Indexed by a 4-bit
// width field; the widths above 8 are refused before any body is read.
inline constexpr uint8_t kRunShiftByWidth[16] = {0, 56, 48, 40, 32, 24, 16, 8, 0};

// The signed integer in the `width` (0, 1, 2, 4 or 8) bytes at p, most significant first,
// without branching on the width. Loads eight bytes: the caller has checked they are there.
KIV_ZEL_HOT int64_t loadSignedRun(const uint8_t* p, unsigned width) noexcept {
    const int64_t shifted = loadBigEndian<int64_t>(p) >> kRunShiftByWidth[width];
    return width == 0 ? 0 : shifted;
}

// Bit w set for each integer width w a body may have: 0, 1, 2, 4 and 8.
inline constexpr uint32_t kValidWidthBits = 0x117;

// Body bytes of the integer heads (Char, Short, Int32, Int64; ZeroTag has none), by type.
inline constexpr uint8_t kIntegerWidthByType[16] = {1, 2, 4, 8, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0};

// Keeps the optimiser from fusing a product with the addition that follows into a multiply-add:
// the rounding rule is defined on the separately rounded product.
KIV_ZEL_HOT double unfused(double value) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    asm("" : "+x"(value));
#elif defined(__aarch64__)
    asm("" : "+w"(value));
#else
    volatile double stored = value;
    value = stored;
#endif
    return value;
}

// A decimal scaled to an integer: the integer, and the rounded double it was truncated from.
struct ScaledDecimal {
    int64_t integer;
    double rounded;
};

// Powers of ten as doubles (all exact), so scaling needs no integer conversion.
inline constexpr auto kPowerOfTenAsDouble = [] {
    std::array<double, 16> powers{};
    for (size_t i = 0; i < powers.size(); ++i) powers[i] = static_cast<double>(kZelPowerOfTen[i]);
    return powers;
}();

// Rounds half away from zero, the sign taken from the unscaled value `sign`, then truncates
// toward zero; false when the result would leave (lowExclusive, highExclusive).
KIV_ZEL_HOT bool roundScaled(double product, double sign, double lowExclusive, double highExclusive,
                             ScaledDecimal& scaled) noexcept {
    // 0.5 carrying the sign: added for a value that is not negative, subtracted otherwise. -0.0
    // takes -0.5 here and rounds to 0 all the same; NaN fails the range test below.
    const double rounded = product + std::copysign(0.5, sign);
    if (!(rounded > lowExclusive && rounded < highExclusive)) return false;
    scaled = ScaledDecimal{static_cast<int64_t>(rounded), rounded};
    return true;
}

#if defined(__SSE2__) && defined(__x86_64__)
// For the full 64-bit range one conversion answers both questions: the instruction yields
// INT64_MIN for NaN and for anything out of range, and only -2^63 itself converts to it. The
// double is looked at again only in that rare case.
KIV_ZEL_HOT bool roundScaledToInt64(double product, double sign, ScaledDecimal& scaled) noexcept {
    const double rounded = product + std::copysign(0.5, sign);
    const int64_t integer = _mm_cvttsd_si64(_mm_set_sd(rounded));
    if (integer == std::numeric_limits<int64_t>::min()) [[unlikely]] {
        if (rounded != -9223372036854775808.0) return false;
    }
    scaled = ScaledDecimal{integer, rounded};
    return true;
}
#else
KIV_ZEL_HOT bool roundScaledToInt64(double product, double sign, ScaledDecimal& scaled) noexcept {
    return roundScaled(product, sign, -9223372036854777856.0, 9223372036854775808.0, scaled);
}
#endif

// 10^p times a double, rounded; false when there is no 64-bit result (NaN, infinities,
// magnitudes from 2^63). -2^63 is the lowest double that truncates into range; the one below
// it is -2^63 - 2048.
KIV_ZEL_HOT bool scaleDouble(double value, unsigned precision, ScaledDecimal& scaled) noexcept {
    const double product = unfused(kPowerOfTenAsDouble[precision] * value);
    return roundScaledToInt64(product, value, scaled);
}

// The float rule: the single-precision product, widened, rounded; false unless it fits 16 bits.
KIV_ZEL_HOT bool scaleFloat(float value, unsigned precision, ScaledDecimal& scaled) noexcept {
    const float product = static_cast<float>(kZelPowerOfTen[precision]) * value;
    return roundScaled(unfused(static_cast<double>(product)), value, -32769.0, 32768.0, scaled);
}

// Bytes (0, 1, 2, 4 or 8) of the truncated integer, decided on the double so that the field's
// length, and with it the next field's position, need not wait for the conversion. trunc(r)
// fits k signed bits exactly when r < 2^(k-1) for r >= 0, and when -1 - r < 2^(k-1) for r < 0.
// -1 - r is exact wherever that decides anything (|r| < 2^53); adding 0.5 instead would round
// and put 127.99999999999997 in two bytes.
// The width is 1 << (limits passed), counted with flag additions rather than one select per
// result the caller derives from it.
KIV_ZEL_HOT unsigned truncatedWidth(double rounded) noexcept {
    const double folded = rounded < 0 ? -1.0 - rounded : rounded;
    const unsigned passed = static_cast<unsigned>(!(folded < 128.0)) +
                            static_cast<unsigned>(!(folded < 32768.0)) +
                            static_cast<unsigned>(!(folded < 2147483648.0));
    return std::fabs(rounded) < 1.0 ? 0u : 1u << passed;
}

// Where a field's bytes go: straight into a buffer known to have room (RawSink), or into a
// small record of the field's growth steps (StepSink) when the buffer may have to grow on the
// way. Both take a head, then big-endian body runs.
struct RawSink {
    uint8_t* cursor;

    KIV_ZEL_HOT void head(ZelHeadType type, uint8_t tag) {
        const auto code = static_cast<uint8_t>(type);
        if (tag < 15) {
            *cursor++ = static_cast<uint8_t>(tag << 4 | code);
        } else {
            cursor[0] = static_cast<uint8_t>(0xF0 | code);
            cursor[1] = tag;
            cursor += 2;
        }
    }
    template <typename T>
    KIV_ZEL_HOT void run(T value) {
        using U = std::make_unsigned_t<T>;
        U raw = static_cast<U>(value);
        if constexpr (std::endian::native == std::endian::little) raw = byteSwap(raw);
        std::memcpy(cursor, &raw, sizeof(U));
        cursor += sizeof(U);
    }
    // The low `width` bytes of value, most significant first, `shift` being 64 - 8 * width
    // (mod 64). Stores eight bytes and keeps `width` of them; the room checked before covers
    // the rest.
    KIV_ZEL_HOT void signedRun(int64_t value, unsigned width, unsigned shift) {
        uint64_t raw = static_cast<uint64_t>(value) << shift;
        if constexpr (std::endian::native == std::endian::little) raw = byteSwap(raw);
        std::memcpy(cursor, &raw, sizeof raw);
        cursor += width;
    }
};

// Longest field a sink takes: a two-byte head, a length byte and eight body bytes (bodies are
// stored eight bytes at a time).
inline constexpr uint64_t kSmallFieldMax = 11;

// A field of at most 16 bytes and its growth steps: one per head byte, one per body run.
struct StepSink {
    uint8_t bytes[16];
    uint8_t size = 0;
    uint8_t steps[5] = {0, 0, 0, 0, 0};
    uint8_t stepCount = 0;

    void head(ZelHeadType type, uint8_t tag) {
        const auto code = static_cast<uint8_t>(type);
        if (tag < 15) {
            byte(static_cast<uint8_t>(tag << 4 | code));
        } else {
            byte(static_cast<uint8_t>(0xF0 | code));
            byte(tag);
        }
    }
    template <typename T>
    void run(T value) {
        RawSink sink{bytes + size};
        sink.run(value);
        steps[stepCount++] = sizeof(T);
        size = static_cast<uint8_t>(size + sizeof(T));
    }

  private:
    void byte(uint8_t value) {
        bytes[size++] = value;
        steps[stepCount++] = 1;
    }
};

// The narrowest signed form of a value, looked up by one index: the top bit of the value folded
// onto its magnitude bits (one bit scan), or kZeroForm for zero. Its bytes (0, 1, 2, 4 or 8)
// and the shift that brings them to the top of a 64-bit word come from the same index, so
// neither waits for the other.
inline constexpr size_t kZeroForm = 64;
struct SignedForm {
    uint8_t width[kZeroForm + 1];
    uint8_t shift[kZeroForm + 1];
};
inline constexpr SignedForm kSignedForm = [] {
    SignedForm form{};
    for (size_t topBit = 0; topBit < kZeroForm; ++topBit) {
        const size_t significant = topBit + 2;  // with the sign bit
        const int width = significant <= 8 ? 1 : significant <= 16 ? 2 : significant <= 32 ? 4 : 8;
        form.width[topBit] = static_cast<uint8_t>(width);
        form.shift[topBit] = static_cast<uint8_t>((64 - 8 * width) & 63);
    }
    return form;  // zero: no bytes
}();

KIV_ZEL_HOT size_t signedFormIndex(int64_t value) noexcept {
    const auto folded = static_cast<uint64_t>(value ^ (value >> 63));
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    // GCC's bit scan gives a 64-bit index, which needs no sign extension before the lookups.
    const auto topBit =
        static_cast<size_t>(__builtin_ia32_bsrdi(static_cast<long long>(folded | 1)));
#else
    const size_t topBit = 63u ^ static_cast<unsigned>(std::countl_zero(folded | 1));
#endif
    return value == 0 ? kZeroForm : topBit;
}

// Head type of an integer body of 0, 1, 2, 4 or 8 bytes.
inline constexpr ZelHeadType kIntegerTypeByWidth[9] = {
    ZelHeadType::ZeroTag, ZelHeadType::Char,    ZelHeadType::Short,
    ZelHeadType::ZeroTag, ZelHeadType::Int32,   ZelHeadType::ZeroTag,
    ZelHeadType::ZeroTag, ZelHeadType::ZeroTag, ZelHeadType::Int64,
};

// The narrowest integer form: ZeroTag, Char, Short, Int32 or Int64. Straight into the buffer
// without branching on the value; the stepwise form needs each run on its own.
template <typename Sink>
KIV_ZEL_HOT void emitInteger(Sink& sink, int64_t value, uint8_t tag) {
    if constexpr (std::is_same_v<Sink, RawSink>) {
        const size_t index = signedFormIndex(value);
        const unsigned width = kSignedForm.width[index];
        sink.head(kIntegerTypeByWidth[width], tag);
        sink.signedRun(value, width, kSignedForm.shift[index]);
        return;
    }
    if (value == 0) {
        sink.head(ZelHeadType::ZeroTag, tag);
    } else if (value >= -128 && value <= 127) {
        sink.head(ZelHeadType::Char, tag);
        sink.run(static_cast<int8_t>(value));
    } else if (value >= -32768 && value <= 32767) {
        sink.head(ZelHeadType::Short, tag);
        sink.run(static_cast<int16_t>(value));
    } else if (value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max()) {
        sink.head(ZelHeadType::Int32, tag);
        sink.run(static_cast<int32_t>(value));
    } else {
        sink.head(ZelHeadType::Int64, tag);
        sink.run(value);
    }
}

// A precision register with the high half of a compressed decimal's length byte worked out
// once, for every double of a struct rather than for each.
struct Precision {
    explicit Precision(uint8_t register_) noexcept
        : value(register_), lengthHigh(static_cast<uint8_t>(register_ << 4)) {}
    uint8_t value;
    uint8_t lengthHigh;
};

// A compressed decimal straight into the buffer: the width for the length byte and the shift
// for the body read off one index.
KIV_ZEL_HOT void rawCompressed(RawSink& sink, int64_t scaled, Precision precision, uint8_t tag) {
    sink.head(ZelHeadType::CompressedDouble, tag);
    const size_t index = signedFormIndex(scaled);
    const unsigned width = kSignedForm.width[index];
    sink.run(static_cast<uint8_t>(precision.lengthHigh | width));
    sink.signedRun(scaled, width, kSignedForm.shift[index]);
}

// A compressed decimal: the length byte (precision, integer width), then the scaled integer in
// the fewest of 0, 1, 2, 4 or 8 bytes. Both ways of taking the width give the same bytes (the
// scale tests pin truncatedWidth against the integer's width).
template <typename Sink>
KIV_ZEL_HOT void emitCompressed(Sink& sink, const ScaledDecimal& decimal, Precision precision,
                                uint8_t tag) {
    const int64_t scaled = decimal.integer;
    if constexpr (std::is_same_v<Sink, RawSink>) {
        rawCompressed(sink, scaled, precision, tag);
        return;
    }
    sink.head(ZelHeadType::CompressedDouble, tag);
    const unsigned width = truncatedWidth(decimal.rounded);
    sink.run(static_cast<uint8_t>(precision.lengthHigh | width));
    switch (width) {
        case 1:
            sink.run(static_cast<int8_t>(scaled));
            break;
        case 2:
            sink.run(static_cast<int16_t>(scaled));
            break;
        case 4:
            sink.run(static_cast<int32_t>(scaled));
            break;
        case 8:
            sink.run(scaled);
            break;
        default:
            break;
    }
}

// The value an integer field carries: unsigned bytes and 64-bit values keep their bit pattern,
// uint16_t and uint32_t their value, bool is 0 or 1.
template <typename T>
KIV_ZEL_HOT int64_t wireInteger(T value) noexcept {
    if constexpr (std::is_same_v<T, bool>)
        return value ? 1 : 0;
    else if constexpr (sizeof(T) == 1)
        return static_cast<int8_t>(value);
    else
        return static_cast<int64_t>(value);
}

// A float or double field: a compressed decimal at a precision of at most 15 when the value
// has that form (a float only when it scales into 16 bits), otherwise the plain IEEE bits, so
// that NaN, infinities and values beyond 64 bits once scaled still reach the peer.
template <typename Sink>
KIV_ZEL_HOT void emitDouble(Sink& sink, double value, Precision precision, uint8_t tag) {
    ScaledDecimal scaled;
    if (precision.value <= kZelMaxPrecision && scaleDouble(value, precision.value, scaled)) {
        emitCompressed(sink, scaled, precision, tag);
        return;
    }
    sink.head(ZelHeadType::Double, tag);
    sink.run(std::bit_cast<uint64_t>(value));
}
template <typename Sink>
KIV_ZEL_HOT void emitFloat(Sink& sink, float value, Precision precision, uint8_t tag) {
    ScaledDecimal scaled;
    if (precision.value <= kZelMaxPrecision && scaleFloat(value, precision.value, scaled)) {
        emitCompressed(sink, scaled, precision, tag);
        return;
    }
    sink.head(ZelHeadType::Float, tag);
    sink.run(std::bit_cast<uint32_t>(value));
}

}  // namespace zel_detail

// Consecutive fixed-size fields of one struct (integers, bools, floats, doubles) written into
// room the output stream made once for all of them: no capacity check and no reload of the
// stream's length between fields. Taken from ZelOutputStream::beginRun, handed back to endRun.
class ZelFieldRun;
class ZelReadRun;

// A generated struct whose fields are all of a fixed size or strings: it reads them through a
// run (readFields), so that a list of it takes no stream reload per element.
template <typename T>
concept ZelRunReadStruct = ZelStruct<T> && requires(T& out, ZelReadRun& r) { out.readFields(r); };

// A generated struct whose fields all have a fixed size on the wire: it also writes them
// through a run (writeFields), so that a list of it takes no room check per element.
template <typename T>
concept ZelFixedStruct = ZelRunReadStruct<T> && requires(const T& in, ZelFieldRun& w) {
    { T::kZelFixedFields } -> std::convertible_to<uint32_t>;
    in.writeFields(w);
};

class ZelFieldRun {
  public:
    // Room one field may take (stores run eight bytes at a time).
    static constexpr uint64_t kFieldRoom = zel_detail::kSmallFieldMax;

    ZelFieldRun(char* cursor, uint8_t precision) noexcept
        : sink_{reinterpret_cast<uint8_t*>(cursor)}, precision_(precision) {}

    template <typename T>
        requires std::is_integral_v<T>
    KIV_ZEL_HOT void write(T value, uint8_t tag) {
        zel_detail::emitInteger(sink_, zel_detail::wireInteger(value), tag);
    }
    KIV_ZEL_HOT void write(double value, uint8_t tag) {
        zel_detail::emitDouble(sink_, value, precision_, tag);
    }
    KIV_ZEL_HOT void write(float value, uint8_t tag) {
        zel_detail::emitFloat(sink_, value, precision_, tag);
    }

    // A head alone: a nested struct's begin and end around its fields.
    KIV_ZEL_HOT void writeHead(ZelHeadType type, uint8_t tag) { sink_.head(type, tag); }
    // The register for the fields that follow (a nested struct's own byte).
    KIV_ZEL_HOT void setPrecision(uint8_t precision) noexcept {
        precision_ = zel_detail::Precision(precision);
    }

    char* end() const noexcept { return reinterpret_cast<char*>(sink_.cursor); }

  private:
    zel_detail::RawSink sink_;
    zel_detail::Precision precision_;
};

// The borrowed byte range under an input stream. The cursor only moves forward.
class BufferReader {
  public:
    BufferReader(const void* data, uint64_t length) noexcept
        : data_(static_cast<const uint8_t*>(data)), length_(length) {}

    // True at the end; a cursor past the end is an error.
    bool atEnd() const;
    // Copies n bytes from cursor + offset without moving.
    void peekBuf(void* dest, uint64_t n, uint64_t offset = 0) const;
    // Copies n bytes and moves past them.
    void readBuf(void* dest, uint64_t n);

    const uint8_t* data() const noexcept { return data_; }
    uint64_t length() const noexcept { return length_; }
    uint64_t cursor() const noexcept { return cursor_; }

  protected:
    [[noreturn]] void raisePeekOverflow() const;
    [[noreturn]] void raiseSkipOverflow() const;

    // Bounds check before taking n body bytes at the cursor.
    KIV_ZEL_HOT void need(uint64_t n) const {
        if (cursor_ + n > length_) raisePeekOverflow();
    }

    const uint8_t* data_;
    uint64_t length_;
    uint64_t cursor_ = 0;
};

class ZelInputStream : public BufferReader {
  public:
    // Nested structs, lists and maps deeper than this fail (and a field being skipped that deep
    // counts as absent), so hostile input cannot exhaust the stack.
    static constexpr uint32_t kMaxDepth = 100;

    ZelInputStream(const void* data, uint64_t length) noexcept : BufferReader(data, length) {}

    // Register of the largest precision met by compressed decimals since it was last set;
    // 255 (compared as -1) for none.
    uint8_t precision = kZelNoPrecision;
    ZelPrecisionStack precisionStack;

    void savePrecision() {
        precisionStack.push_back(precision);
        precision = kZelNoPrecision;
    }
    void restorePrecision() { precision = precisionStack.popOrNone(); }

    ZelHead peekHead() const;
    ZelHead readHead();

    // Moves to the field `tag`, skipping smaller tags. Stops, without consuming, at a StructEnd
    // or a greater tag. Any decode failure on the way means "not found".
    bool skipToTag(uint8_t tag, ZelHeadType& type);
    void skipField(ZelHeadType type);
    void skipField();
    void skipStruct();
    // The head of a byte vector written packed (SimpleList) at `tag`, read up to its bytes: their
    // count, with the cursor on the first of them, which need not be in the stream. Lets a reader
    // take a large body straight into its destination as it arrives. False when the field is
    // absent or not packed; the count is not checked against the stream's length.
    bool readPackedBytesHead(uint8_t tag, uint32_t& count);

    // Integers accept any narrower head (sign-extended) and ZeroTag; unsigned types read as the
    // signed type they are written as and keep its low bits.
    [[gnu::always_inline]] void read(bool& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Char>(value, tag, required);
    }
    [[gnu::always_inline]] void read(char& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Char>(value, tag, required);
    }
    [[gnu::always_inline]] void read(int8_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Char>(value, tag, required);
    }
    [[gnu::always_inline]] void read(uint8_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Char>(value, tag, required);
    }
    [[gnu::always_inline]] void read(int16_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Short>(value, tag, required);
    }
    [[gnu::always_inline]] void read(uint16_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Int32>(value, tag, required);
    }
    [[gnu::always_inline]] void read(int32_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Int32>(value, tag, required);
    }
    [[gnu::always_inline]] void read(uint32_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Int64>(value, tag, required);
    }
    [[gnu::always_inline]] void read(int64_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Int64>(value, tag, required);
    }
    [[gnu::always_inline]] void read(uint64_t& value, uint8_t tag, bool required) {
        readInteger<ZelHeadType::Int64>(value, tag, required);
    }
    void read(float& value, uint8_t tag, bool required);
    void read(double& value, uint8_t tag, bool required);
    void read(std::string& value, uint8_t tag, bool required);

    template <ZelStruct T>
    void read(T& value, uint8_t tag, bool required);
    // True when the field was there; an absent optional list leaves `value` as it was.
    template <typename T, typename A>
    bool read(std::vector<T, A>& value, uint8_t tag, bool required);
    template <typename K, typename V, typename C, typename A>
    void read(std::map<K, V, C, A>& value, uint8_t tag, bool required);

    // A run of fixed-size fields read in tag order (ZelReadRun); until endRun takes the
    // position back, the stream itself must not be read.
    ZelReadRun beginRun() noexcept;
    void endRun(const ZelReadRun& run) noexcept;

    // Decodes a CompressedDouble body (cursor just past its head); the tag is for messages.
    void readDoubleCompress(double& value, uint8_t tag);
    void readDoubleCompress(float& value, uint8_t tag) { readFloatCompress(value, tag); }
    void readFloatCompress(float& value, uint8_t tag);

  private:
    class DepthGuard {
      public:
        explicit DepthGuard(ZelInputStream& stream) : stream_(stream) {
            if (++stream_.depth_ > kMaxDepth) {
                --stream_.depth_;
                raiseTooDeep();
            }
        }
        ~DepthGuard() { --stream_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

      private:
        ZelInputStream& stream_;
    };

    // skipToTag, raising when a required field is absent.
    bool findField(uint8_t tag, bool required, ZelHeadType& type);
    [[noreturn]] static void raiseTooDeep();
    [[noreturn]] static void raiseRequired(uint8_t tag);
    [[noreturn]] static void raiseStructMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseVectorMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseMapMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseVectorSize(uint8_t tag, uint32_t count);
    [[noreturn]] static void raiseMapSize(uint8_t tag, uint32_t count);

    [[noreturn]] static void raiseIntegerRequired(ZelHeadType widest, uint8_t tag);
    [[noreturn]] static void raiseIntegerMismatch(ZelHeadType widest, uint8_t tag,
                                                  ZelHeadType type);
    [[noreturn]] static void raiseFloatMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseDoubleMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseStringMismatch(uint8_t tag, ZelHeadType type);
    [[noreturn]] static void raiseStringSize(uint8_t tag, uint64_t size);
    [[noreturn]] static void raiseCompressedWidth(uint8_t tag, unsigned decimals, unsigned width);

    static bool acceptsInteger(ZelHeadType type, ZelHeadType widest) noexcept;
    bool readIntegerField(uint8_t tag, bool required, ZelHeadType widest, int64_t& value);
    template <ZelHeadType kWidest, typename T>
    [[gnu::always_inline]] void readInteger(T& value, uint8_t tag, bool required);
    float readFloatBody();
    // Reads the length byte and the scaled integer of a CompressedDouble and raises the register.
    int64_t readCompressedBody(uint8_t tag, unsigned& decimals);
    // Takes a compressed decimal's precision into the register.
    void raisePrecision(unsigned decimals) noexcept;

    // The skip of a field met while looking for another; false when it failed.
    bool skipWhileLooking(ZelHeadType type) noexcept;
    // Integer body of a Char, Short, Int32 or Int64 head, sign-extended; 0 for ZeroTag.
    int64_t readIntegerBody(ZelHeadType type);
    // Container count: the 64-bit read at tag 0, required, cut to 32 bits.
    uint32_t readCount();
    // How many elements to reserve before reading a claimed count: never more memory than a
    // few times the bytes left, however large the claim.
    template <typename T>
    size_t boundedReservation(uint32_t count) const;
    template <typename B, typename A>
    bool readBytes(std::vector<B, A>& value, uint8_t tag, bool required);
    // A struct's fields and end, its head just read.
    template <ZelStruct T>
    void readStructBody(T& value);
    // The elements of a list of structs read through runs, through one run where they allow it.
    template <typename T, typename A>
    void readRunElements(std::vector<T, A>& value, uint32_t count);
    // A list element that is a struct: the head checked in place when it is the usual one.
    template <ZelStruct T>
    void readStructElement(T& value);
    template <typename T>
    void readElement(T& element, uint8_t tag) {
        read(element, tag, true);
    }

    friend class ZelReadRun;
    uint32_t depth_ = 0;
};

namespace zel_detail {

// What the length byte of a compressed decimal (precision << 4 | width) announces, in one
// lookup. The eight bytes loaded at the body keep the integer in their top 8 * width bits; the
// mask clears the bytes behind it (all of them for width 0), and the divisor is 10^precision
// times the same 2^(64 - 8 * width). Both scalings are exact, so the correctly rounded quotient
// is that of the integer by 10^precision, without a shift or a branch on the width.
struct CompressedForm {
    uint64_t mask;
    double divisor;
    uint8_t size;       // the length byte and the body; 0 for a width the codec has not got
    int8_t precision;   // signed, so that the register's 255 compares below it
};

inline constexpr auto kCompressedForms = [] {
    std::array<CompressedForm, 256> forms{};
    for (unsigned lengthByte = 0; lengthByte < forms.size(); ++lengthByte) {
        const unsigned width = lengthByte & 0x0F;
        const unsigned decimals = lengthByte >> 4;
        if (!((kValidWidthBits >> width) & 1)) continue;
        CompressedForm& form = forms[lengthByte];
        form.size = static_cast<uint8_t>(1 + width);
        form.precision = static_cast<int8_t>(decimals);
        form.divisor = kPowerOfTenAsDouble[decimals];
        if (width == 0) continue;  // mask 0: the value is 0 whatever the divisor
        const unsigned unused = 64 - 8 * width;
        form.mask = ~uint64_t{0} << unused;
        form.divisor *= static_cast<double>(uint64_t{1} << unused);
    }
    return forms;
}();

// How an integer field whose widest body is kWidest takes the head at its position, indexed by
// the head's first byte with the field's tag taken out (its type when the tag is the field's,
// 16 and above otherwise): the bytes of head and body, 0 for a head it does not take, and how
// the eight bytes loaded after the head give the value (kept or cleared for ZeroTag, then
// shifted down with the sign).
struct IntegerForm {
    int8_t keep;
    uint8_t shift;
    uint8_t size;
};

template <ZelHeadType kWidest>
inline constexpr auto kIntegerForms = [] {
    std::array<IntegerForm, 256> forms{};
    for (unsigned type = 0; type < 16; ++type) {
        const bool zero = type == static_cast<unsigned>(ZelHeadType::ZeroTag);
        if (!zero && type > static_cast<unsigned>(kWidest)) continue;
        const unsigned width = kIntegerWidthByType[type];
        forms[type] = IntegerForm{static_cast<int8_t>(zero ? 0 : -1), kRunShiftByWidth[width],
                                  static_cast<uint8_t>(1 + width)};
    }
    return forms;
}();

// The integer after a head, as `form` takes it; loads eight bytes, which the caller has
// checked are there.
KIV_ZEL_HOT int64_t integerValue(const uint8_t* p, const IntegerForm& form) noexcept {
    const auto kept = loadBigEndian<int64_t>(p) & static_cast<int64_t>(form.keep);
    return kept >> form.shift;
}

// Copies n bytes, at most 16, through two possibly overlapping loads and stores of one width
// that stay within the n bytes at both ends: no call and no loop for a short string.
KIV_ZEL_HOT void copySmall(char* to, const uint8_t* from, size_t n) noexcept {
    const auto pair = [&]<typename U>(U) KIV_ZEL_LAMBDA_HOT {
        U first, last;
        std::memcpy(&first, from, sizeof(U));
        std::memcpy(&last, from + n - sizeof(U), sizeof(U));
        std::memcpy(to, &first, sizeof(U));
        std::memcpy(to + n - sizeof(U), &last, sizeof(U));
    };
    if (n >= 8)
        pair(uint64_t{});
    else if (n >= 4)
        pair(uint32_t{});
    else if (n >= 2)
        pair(uint16_t{});
    else if (n == 1)
        to[0] = static_cast<char>(from[0]);
}

// A string read into a member. A reused struct's string often has the length of the one
// coming (a symbol, an account): its characters are then overwritten in place.
KIV_ZEL_HOT void assignString(std::string& value, const uint8_t* from, uint64_t size) {
    if (value.size() == size) {
        if (size <= 16)
            copySmall(value.data(), from, size);
        else
            std::memcpy(value.data(), from, size);
        return;
    }
    value.clear();
    value.append(reinterpret_cast<const char*>(from), size);
}

// The value of a compressed decimal whose body starts at p; loads eight bytes, which the
// caller has checked are there.
KIV_ZEL_HOT double compressedValue(const uint8_t* p, const CompressedForm& form) noexcept {
    const auto aligned = static_cast<int64_t>(loadBigEndian<uint64_t>(p) & form.mask);
    return static_cast<double>(aligned) / form.divisor;
}

}  // namespace zel_detail

// Head type of the widest integer body an integer field of type T accepts.
template <typename T>
inline constexpr ZelHeadType kZelWidestHead = sizeof(T) == 1                       ? ZelHeadType::Char
                                              : std::is_same_v<T, int16_t>         ? ZelHeadType::Short
                                              : sizeof(T) <= 4 && !std::is_same_v<T, uint32_t>
                                                  ? ZelHeadType::Int32
                                                  : ZelHeadType::Int64;

// Consecutive fixed-size fields of one struct (integers, bools, floats, doubles) read with the
// read position and the precision register held in locals, so that they stay in registers
// across the run: a field whose head comes next, or that is plainly absent (a greater tag or
// the struct's end next), costs neither a reload of the stream nor a tag search. Anything else
// (skipping unknown fields, narrower or zero forms, failures, the last bytes of the input)
// goes through the stream's own read, out of line. Made by ZelInputStream::beginRun, handed
// back to endRun; the stream must not be used in between.
class ZelReadRun {
  public:
    explicit ZelReadRun(ZelInputStream& is) noexcept
        : is_(is),
          data_(is.data_),
          cursor_(is.cursor_),
          last_(static_cast<int64_t>(is.length_) - kFieldRoom),
          precision_(is.precision),
          roomForLevel_(is.depth_ < ZelInputStream::kMaxDepth) {}

    template <typename T>
        requires std::is_integral_v<T>
    KIV_ZEL_HOT void read(T& value, uint8_t tag, bool required) {
        if (static_cast<int64_t>(cursor_) <= last_) [[likely]] {
            const uint8_t* head = data_ + cursor_;
            const unsigned type = ownType(head, tag);
            const zel_detail::IntegerForm& form = zel_detail::kIntegerForms<kZelWidestHead<T>>[type];
            if (form.size != 0) [[likely]] {
                const int64_t decoded = zel_detail::integerValue(head + headSize(tag), form);
                cursor_ += headSize(tag) + bodySize(type);
                if constexpr (std::is_same_v<T, bool>)
                    value = decoded != 0;
                else
                    value = static_cast<T>(decoded);
                return;
            }
            if (!required && isAbsent(head, tag)) return;
        }
        readOutOfLine(value, tag, required);
    }

    KIV_ZEL_HOT void read(double& value, uint8_t tag, bool required) {
        if (static_cast<int64_t>(cursor_) <= last_) [[likely]] {
            const uint8_t* head = data_ + cursor_;
            const uint8_t* body = head + headSize(tag);
            if (isHead(head, tag, ZelHeadType::CompressedDouble)) [[likely]] {
                const uint8_t lengthByte = body[0];
                const zel_detail::CompressedForm& form = zel_detail::kCompressedForms[lengthByte];
                if (form.size != 0) [[likely]] {
                    // The width from the byte itself, not the table: the next field's
                    // position then waits for one load less.
                    cursor_ += headSize(tag) + 1 + (lengthByte & 0x0F);
                    // The register counts 255 as below every precision.
                    if (form.precision > static_cast<int8_t>(precision_))
                        precision_ = static_cast<uint8_t>(form.precision);
                    value = zel_detail::compressedValue(body + 1, form);
                    return;
                }
            } else if (isHead(head, tag, ZelHeadType::Double)) {
                value = std::bit_cast<double>(zel_detail::loadBigEndian<uint64_t>(body));
                cursor_ += headSize(tag) + 8;
                return;
            } else if (!required && isAbsent(head, tag)) {
                return;
            }
        }
        readOutOfLine(value, tag, required);
    }

    void read(float& value, uint8_t tag, bool required) { readOutOfLine(value, tag, required); }

    // A string with a one-byte length whose characters are all there; anything else (a
    // four-byte length, a cut, another tag) as the stream reads it.
    KIV_ZEL_HOT void read(std::string& value, uint8_t tag, bool required) {
        if (readShortString(value, tag)) return;
        if (!required && plainlyAbsent(tag)) return;
        readOutOfLine(value, tag, required);
    }
    // The same, with an absent field read as the empty string, whatever `value` held: the
    // reset before a struct's reads need not clear a string read this way, so that a reused
    // struct's string of the same length takes the characters in place.
    KIV_ZEL_HOT void readReplacing(std::string& value, uint8_t tag, bool required) {
        if (readShortString(value, tag)) return;
        value.clear();
        if (!required && plainlyAbsent(tag)) return;
        readOutOfLine(value, tag, required);
    }

    // Around a nested struct's fields: its own register starts empty; the outer one comes back.
    KIV_ZEL_HOT uint8_t beginStruct() noexcept {
        const uint8_t outer = precision_;
        precision_ = kZelNoPrecision;
        return outer;
    }
    KIV_ZEL_HOT uint8_t endStruct(uint8_t outer) noexcept {
        const uint8_t own = precision_;
        precision_ = outer;
        return own;
    }

    // Elements i to count of a list, read in place over those the vector holds and appended
    // after them. Returns where it stopped: count, or an element whose head is not the usual
    // one, or the first when a level more is too deep; the stream reads that one.
    template <ZelRunReadStruct T, typename A>
    KIV_ZEL_HOT uint32_t readElements(std::vector<T, A>& list, uint32_t i, uint32_t count) {
        // One level too deep: the stream's own read fails on the element, just as it would.
        if (!roomForLevel_) [[unlikely]]
            return i;
        // Kept in locals: the fields' stores may alias the vector's own pointers.
        T* element = list.data() + i;
        T* held = list.data() + list.size();
        for (; i < count; ++i, ++element) {
            if (element == held) {
                element = &list.emplace_back();
                held = element + 1;
            }
            if (!readElement(*element)) [[unlikely]]
                return i;
        }
        return count;
    }

    // A list element with its usual head (StructBegin at tag 0) and every field of a fixed
    // size or a string; false, having read nothing, for any other head.
    template <ZelRunReadStruct T>
    KIV_ZEL_HOT bool readElement(T& value) {
        constexpr uint8_t kElementHead = static_cast<uint8_t>(ZelHeadType::StructBegin);
        if (static_cast<int64_t>(cursor_) > last_ || data_[cursor_] != kElementHead) return false;
        ++cursor_;
        // The element's level is counted here instead of on the stream, which sees it only
        // when a field goes out of line.
        nested_ = 1;
        value.readFields(*this);
        // Usually the struct's one-byte end head follows its last field at once.
        if (static_cast<int64_t>(cursor_) < last_ + kFieldRoom) [[likely]] {
            constexpr uint8_t kEnd = static_cast<uint8_t>(ZelHeadType::StructEnd);
            const uint8_t end = data_[cursor_];
            if (end == kEnd || ((end & 0x0F) == kEnd && (end >> 4) != 15)) [[likely]] {
                ++cursor_;
                nested_ = 0;
                return true;
            }
        }
        skipRest();
        nested_ = 0;
        return true;
    }

  private:
    friend class ZelInputStream;

    // Bytes the widest fixed-size field spans from its head, as the fast paths load them: a
    // two-byte head, a length byte and an eight-byte body.
    static constexpr int64_t kFieldRoom = 11;

    KIV_ZEL_HOT static unsigned headSize(uint8_t tag) noexcept { return tag < 15 ? 1 : 2; }
    // The body bytes of an integer head of a type the run takes (1, 2, 4 or 8; none for
    // ZeroTag), worked out rather than looked up, for the same reason as a decimal's width.
    KIV_ZEL_HOT static unsigned bodySize(unsigned type) noexcept {
        return type < 4 ? 1u << type : 0u;
    }
    // The type of a head carrying `tag`; above 15 for a head of another tag.
    KIV_ZEL_HOT static unsigned ownType(const uint8_t* head, uint8_t tag) noexcept {
        if (tag < 15) return head[0] ^ static_cast<unsigned>(tag << 4);
        return head[1] == tag ? head[0] ^ 0xF0u : 16u;
    }
    // Whether the head is this field's and of this type: one compare of one or two bytes.
    KIV_ZEL_HOT static bool isHead(const uint8_t* head, uint8_t tag, ZelHeadType type) noexcept {
        const auto code = static_cast<unsigned>(type);
        if (tag < 15) return head[0] == (tag << 4 | code);
        uint16_t both;
        std::memcpy(&both, head, sizeof both);
        constexpr bool kLittle = std::endian::native == std::endian::little;
        const unsigned first = 0xF0 | code;
        return both == (kLittle ? (first | tag << 8) : (first << 8 | tag));
    }
    // What the tag search would stop at without consuming: the struct's end or a greater tag.
    KIV_ZEL_HOT static bool isAbsent(const uint8_t* head, uint8_t tag) noexcept {
        constexpr uint8_t kEnd = static_cast<uint8_t>(ZelHeadType::StructEnd);
        if (head[0] == kEnd) return true;  // the usual end: fields left out at a struct's tail
        const unsigned headTag = head[0] >> 4 == 15 ? head[1] : head[0] >> 4;
        return (head[0] & 0x0F) == kEnd || headTag > tag;
    }

    KIV_ZEL_HOT bool plainlyAbsent(uint8_t tag) const noexcept {
        return static_cast<int64_t>(cursor_) <= last_ && isAbsent(data_ + cursor_, tag);
    }

    // The string with a one-byte length whose characters are all there; false for anything
    // else, having read nothing.
    KIV_ZEL_HOT bool readShortString(std::string& value, uint8_t tag) {
        if (static_cast<int64_t>(cursor_) > last_) [[unlikely]]
            return false;
        const uint8_t* head = data_ + cursor_;
        const uint8_t* body = head + headSize(tag);
        const uint64_t size = body[0];
        const uint64_t next = cursor_ + headSize(tag) + 1 + size;
        if (isHead(head, tag, ZelHeadType::String1) &&
            static_cast<int64_t>(next) <= last_ + kFieldRoom) [[likely]] {
            zel_detail::assignString(value, body + 1, size);
            cursor_ = next;
            return true;
        }
        return false;
    }

    struct Position {
        uint64_t cursor;
        uint8_t precision;
        uint8_t nested;  // levels open in the run that the stream's depth does not count
    };
    // The stream's depth with the run's open levels, for as long as the stream reads.
    class NestedLevels {
      public:
        NestedLevels(ZelInputStream& is, uint8_t levels) noexcept : is_(is), levels_(levels) {
            is_.depth_ += levels_;
        }
        ~NestedLevels() { is_.depth_ -= levels_; }
        NestedLevels(const NestedLevels&) = delete;
        NestedLevels& operator=(const NestedLevels&) = delete;

      private:
        ZelInputStream& is_;
        uint8_t levels_;
    };
    // Takes the position by value and gives it back, so the run's locals never need an address.
    template <typename T>
    [[gnu::noinline]] static Position readThroughStream(ZelInputStream& is, T& value, uint8_t tag,
                                                        bool required, Position at) {
        NestedLevels levels(is, at.nested);
        is.cursor_ = at.cursor;
        is.precision = at.precision;
        is.read(value, tag, required);
        return Position{is.cursor_, is.precision, at.nested};
    }
    [[gnu::noinline]] static Position skipStructThroughStream(ZelInputStream& is, Position at) {
        NestedLevels levels(is, at.nested);
        is.cursor_ = at.cursor;
        is.skipStruct();
        return Position{is.cursor_, at.precision, at.nested};
    }
    void skipRest() {
        cursor_ = skipStructThroughStream(is_, Position{cursor_, precision_, nested_}).cursor;
    }
    template <typename T>
    KIV_ZEL_HOT void readOutOfLine(T& value, uint8_t tag, bool required) {
        // Nothing left: the field is absent, as the tag search would find.
        if (!required && static_cast<int64_t>(cursor_) >= last_ + kFieldRoom) return;
        const Position at =
            readThroughStream(is_, value, tag, required, Position{cursor_, precision_, nested_});
        cursor_ = at.cursor;
        precision_ = at.precision;
    }

    ZelInputStream& is_;
    const uint8_t* data_;
    uint64_t cursor_;
    int64_t last_;  // the last cursor with kFieldRoom bytes behind it
    uint8_t precision_;
    uint8_t nested_ = 0;
    // Whether a nested struct may open here: the stream's depth holds for the run's lifetime
    // (reads out of line give back what they took).
    bool roomForLevel_;
};

KIV_ZEL_HOT ZelReadRun ZelInputStream::beginRun() noexcept {
    return ZelReadRun(*this);
}

KIV_ZEL_HOT void ZelInputStream::endRun(const ZelReadRun& run) noexcept {
    cursor_ = run.cursor_;
    precision = run.precision_;
}

}  // namespace kiv

#include "framework/codec/zel_output_stream.h"
#include "framework/codec/zel_input_inline.h"
