#pragma once
// The output half of the codec's streams: the three buffer writers, the size bound a generated
// struct reserves from, and ZelOutputStream<W>. Included by zel_stream.h, which documents the
// whole codec; include that header, not this one.

#ifndef KIV_ZEL_HOT
#error "include framework/codec/zel_stream.h"
#endif

namespace kiv {

// ---- output ------------------------------------------------------------------------------

// Every writer exposes buffer, length and capacity and a reserve(newCapacity) that keeps the
// first `length` bytes and returns the new buffer. The stream decides when to grow.

// What every writer exposes. Not copyable: a copy would share or lose the buffer.
struct BufferWriterBase {
    char* buffer = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;

    BufferWriterBase() = default;
    BufferWriterBase(const BufferWriterBase&) = delete;
    BufferWriterBase& operator=(const BufferWriterBase&) = delete;

    std::vector<char> copyBuffer() const { return std::vector<char>(buffer, buffer + length); }
};

// A plain heap block, grown by realloc: neither the growth nor a cleared stream's reuse writes a
// byte that is not part of the encoding.
struct BufferWriter : BufferWriterBase {
    BufferWriter() = default;
    ~BufferWriter();

    char* reserve(uint64_t newCapacity);
};

// A writer whose bytes the caller takes as a container: the container itself is the buffer, so
// taking it costs neither a copy nor a second allocation. A container cannot grow without
// initialising its new room, so each growth zero-fills; a struct written into an empty stream
// therefore sizes it once, from its size bound (zelSizeBound), and the bytes fit without growing.
// The taken container keeps that room as capacity.
template <typename Storage>
struct BufferWriterOwning : BufferWriterBase {
    char* reserve(uint64_t newCapacity) {
        storage_.resize(newCapacity);
        buffer = storage_.data();
        return buffer;
    }

    // The written bytes; the writer is empty afterwards.
    Storage takeBuffer() {
        storage_.resize(length);
        Storage out = std::move(storage_);
        release();
        return out;
    }
    // `out` gets the bytes, within its own capacity when that is enough (else it takes the
    // writer's container).
    void swapBuffer(Storage& out) {
        if (out.capacity() >= length) {
            out.assign(buffer, buffer + length);
        } else {
            storage_.resize(length);
            out.swap(storage_);
        }
        release();
    }

  private:
    void release() noexcept {
        Storage().swap(storage_);
        buffer = nullptr;
        length = 0;
        capacity = 0;
    }

    Storage storage_;
};

// A byte vector: the usual way out for structs and packets.
struct BufferWriterVector : BufferWriterOwning<std::vector<char>> {};

// A string, for encoded structs kept in strings.
struct BufferWriterString : BufferWriterOwning<std::string> {};

// ---- size bound -------------------------------------------------------------------------

// Bytes a field holding `value` may take with its head, counted the way the output's room checks
// count them (11 for any fixed-size field, a string's longest length form). A stream with room
// for a struct's zelSizeBound() plus kZelBoundSlack writes the whole struct without growing; the
// bound is only ever used to size an output, never to cut one.
inline constexpr uint64_t kZelBoundSlack = zel_detail::kSmallFieldMax;

template <typename T>
concept ZelBoundedStruct = ZelStruct<T> && requires(const T& value) {
    { value.zelSizeBound() } -> std::convertible_to<uint64_t>;
};

template <typename T>
uint64_t zelFieldBound(const T& value);

namespace zel_detail {

// A container's head and count.
inline constexpr uint64_t kContainerBound = 2 + kSmallFieldMax;

template <typename T, typename A>
uint64_t listBound(const std::vector<T, A>& value) {
    if constexpr (kZelIsByte<T>) {
        return kContainerBound + 1 + value.size();  // and the inner head
    } else if constexpr (ZelFixedStruct<T>) {
        return kContainerBound + value.size() * (2 + T::kZelFixedFields * kSmallFieldMax);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return kContainerBound + value.size() * kSmallFieldMax;
    } else {
        uint64_t bound = kContainerBound;
        for (const T& element : value) bound += zelFieldBound(element);
        return bound;
    }
}

}  // namespace zel_detail

template <typename T>
uint64_t zelFieldBound(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return zel_detail::kSmallFieldMax;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return 6 + std::string_view(value).size();
    } else if constexpr (ZelBoundedStruct<T>) {
        return 3 + value.zelSizeBound();  // a two-byte begin head, the end head
    } else if constexpr (ZelStruct<T>) {
        return 3;  // a struct without a bound: the output grows into its fields
    } else if constexpr (requires { value.begin()->second; }) {
        uint64_t bound = zel_detail::kContainerBound;
        for (const auto& [key, mapped] : value) bound += zelFieldBound(key) + zelFieldBound(mapped);
        return bound;
    } else {
        return zel_detail::listBound(value);
    }
}

template <typename W>
class ZelOutputStream : public W {
  public:
    ZelOutputStream() = default;

    // 0..15: decimals kept for float and double fields (compressed form); above 15: plain IEEE.
    uint8_t precision = kZelNoPrecision;
    ZelPrecisionStack precisionStack;

    // Empties the stream for the next message; the buffer keeps its capacity.
    void clear() noexcept {
        this->length = 0;
        precision = kZelNoPrecision;
        precisionStack.clear();
    }

    // Makes room for `bytes` more in one step (at least doubling a buffer that has to grow), for
    // a caller that knows or can estimate what is coming; the bytes written are the same.
    void reserveAhead(uint64_t bytes) {
        if (this->capacity - this->length < bytes)
            setCapacity(std::max(this->length + bytes, 2 * this->capacity));
    }

    KIV_ZEL_HOT void savePrecision(uint8_t structPrecision) {
        precisionStack.push_back(precision);
        precision = structPrecision;
    }
    void restorePrecision() { precision = precisionStack.popOrNone(); }

    KIV_ZEL_HOT void writeHead(ZelHeadType type, uint8_t tag) {
        emit([&](auto& sink) KIV_ZEL_LAMBDA_HOT { sink.head(type, tag); });
    }

    KIV_ZEL_HOT void write(int64_t value, uint8_t tag) {
        emit([&](auto& sink) KIV_ZEL_LAMBDA_HOT { zel_detail::emitInteger(sink, value, tag); });
    }
    // Unsigned bytes and 64-bit values keep their bit pattern; uint16_t and uint32_t their value.
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, int64_t>)
    KIV_ZEL_HOT void write(T value, uint8_t tag) {
        write(zel_detail::wireInteger(value), tag);
    }

    KIV_ZEL_HOT void write(float value, uint8_t tag) {
        const zel_detail::Precision scale(precision);
        emit([&](auto& sink)
                 KIV_ZEL_LAMBDA_HOT { zel_detail::emitFloat(sink, value, scale, tag); });
    }
    KIV_ZEL_HOT void write(double value, uint8_t tag) {
        const zel_detail::Precision scale(precision);
        emit([&](auto& sink)
                 KIV_ZEL_LAMBDA_HOT { zel_detail::emitDouble(sink, value, scale, tag); });
    }

    // Room for `fields` fixed-size fields made at once; they are written through the run and
    // the length is taken back from it by endRun. The bytes are those of write() field by field.
    KIV_ZEL_HOT ZelFieldRun beginRun(uint64_t fields) {
        reserveAhead(fields * ZelFieldRun::kFieldRoom);
        return ZelFieldRun(this->buffer + this->length, precision);
    }
    KIV_ZEL_HOT void endRun(const ZelFieldRun& run) noexcept {
        this->length = static_cast<uint64_t>(run.end() - this->buffer);
    }
    void writeDoubleCompress(double value, uint8_t tag) { write(value, tag); }
    void writeFloatCompress(float value, uint8_t tag) { write(value, tag); }

    KIV_ZEL_HOT void write(std::string_view value, uint8_t tag) {
        const uint64_t size = value.size();
        if (size > kZelMaxStringSize) {
            zelRaise(ZelError::InvalidValue, "invalid string size, tag: %d, size: %u", tag,
                     static_cast<unsigned>(size));
        }
        const auto lengthField = [&](auto& sink) KIV_ZEL_LAMBDA_HOT {
            if (size <= 255) {
                sink.head(ZelHeadType::String1, tag);
                sink.run(static_cast<uint8_t>(size));
            } else {
                sink.head(ZelHeadType::String4, tag);
                sink.run(static_cast<uint32_t>(size));
            }
        };
        // At most a two-byte head and a four-byte length precede the characters.
        if (this->capacity - this->length >= 6 + size) {
            zel_detail::RawSink sink{reinterpret_cast<uint8_t*>(this->buffer + this->length)};
            lengthField(sink);
            if (size > 0) std::memcpy(sink.cursor, value.data(), size);
            this->length =
                static_cast<uint64_t>(reinterpret_cast<char*>(sink.cursor + size) - this->buffer);
            return;
        }
        zel_detail::StepSink steps;
        lengthField(steps);
        appendSteps(steps);
        appendRun(value.data(), size);
    }
    KIV_ZEL_HOT void write(const std::string& value, uint8_t tag) {
        write(std::string_view(value), tag);
    }
    // Without it a string literal would pick the bool overload.
    void write(const char* value, uint8_t tag) { write(std::string_view(value), tag); }

    // A nested struct; with keepEmpty false a struct that wrote no field leaves no trace.
    template <ZelStruct T>
    void write(const T& value, uint8_t tag, bool keepEmpty = true) {
        if (this->capacity == 0) reserveAhead(zelFieldBound(value) + kZelBoundSlack);
        const uint64_t fieldStart = this->length;
        writeHead(ZelHeadType::StructBegin, tag);
        const uint64_t bodyStart = this->length;
        value.writeTo(*this);
        const bool wroteNothing = this->length == bodyStart;
        writeHead(ZelHeadType::StructEnd, 0);
        if (!keepEmpty && wroteNothing) this->length = fieldStart;
    }

    template <typename T, typename A>
    void write(const std::vector<T, A>& value, uint8_t tag) {
        if constexpr (kZelIsByte<T>) {
            writeBytes(value.data(), value.size(), tag);
        } else {
            const int32_t count = checkedCount(value.size(), tag);
            writeHead(ZelHeadType::List, tag);
            write(count, 0);
            if constexpr (ZelFixedStruct<T>) {
                writeFixedElements(value);
                return;
            }
            if (value.empty()) return;
            const uint64_t firstStart = this->length;
            writeElement(value.front(), 0);
            reserveRest(value, this->length - firstStart);
            for (size_t i = 1; i < value.size(); ++i) writeElement(value[i], 0);
        }
    }

    template <typename K, typename V, typename C, typename A>
    void write(const std::map<K, V, C, A>& value, uint8_t tag) {
        const int32_t count = checkedCount(value.size(), tag);
        writeHead(ZelHeadType::Map, tag);
        write(count, 0);
        for (const auto& entry : value) {
            writeElement(entry.first, 0);
            writeElement(entry.second, 1);
        }
    }

    // The head of a packed byte vector of `size` bytes at `tag`, without the bytes: for a body
    // sent apart from the encoding around it (read back by readPackedBytesHead).
    void writePackedBytesHead(uint64_t size, uint8_t tag) {
        const int32_t count = checkedCount(size, tag);
        writeHead(ZelHeadType::SimpleList, tag);
        appendRun("", 1);  // the inner head: a Char at tag 0
        write(count, 0);
    }

  private:
    // Structs of fixed-size fields, heads and fields written through runs, each after one room
    // check for a chunk of elements (never more than kFixedChunk elements' room ahead).
    template <typename T, typename A>
    void writeFixedElements(const std::vector<T, A>& value) {
        static constexpr size_t kFixedChunk = 64;
        static constexpr uint64_t kElementRoom = 2 + T::kZelFixedFields * ZelFieldRun::kFieldRoom;
        for (size_t i = 0; i < value.size();) {
            const size_t end = std::min(value.size(), i + kFixedChunk);
            reserveAhead((end - i) * kElementRoom);
            ZelFieldRun run(this->buffer + this->length, precision);
            for (; i < end; ++i) {
                run.writeHead(ZelHeadType::StructBegin, 0);
                value[i].writeFields(run);
                run.writeHead(ZelHeadType::StructEnd, 0);
            }
            endRun(run);
        }
    }

    template <typename T>
    void writeElement(const T& element, uint8_t tag) {
        if constexpr (std::is_same_v<T, bool>)
            write(static_cast<bool>(element), tag);
        else
            write(element, tag);
    }

    // Room for the elements after the first, which took `firstSize` bytes: the estimate from
    // the first element, or the bound of the rest when that is smaller, worked out only when
    // the room left does not already cover the estimate (a stream sized by a bound usually
    // does).
    template <typename T, typename A>
    void reserveRest(const std::vector<T, A>& value, uint64_t firstSize) {
        const uint64_t estimate = estimateRest(firstSize, value.size() - 1);
        if (this->capacity - this->length >= estimate) return;
        uint64_t restBound = kZelBoundSlack;
        if constexpr (std::is_arithmetic_v<T>) {
            restBound += (value.size() - 1) * zel_detail::kSmallFieldMax;
        } else {
            for (size_t i = 1; i < value.size() && restBound < estimate; ++i)
                restBound += zelFieldBound(value[i]);
        }
        reserveAhead(std::min(estimate, restBound));
    }

    // Room for `count` more elements like one that took `firstSize` bytes, with an eighth to
    // spare; never more than the buffer already holds (or 1 MiB), so an outsized first element
    // reserves no more than the ordinary doubling would.
    uint64_t estimateRest(uint64_t firstSize, uint64_t count) const {
        const uint64_t limit = std::max<uint64_t>(this->length, uint64_t{1} << 20);
        if (firstSize != 0 && count > limit / firstSize) return limit;
        const uint64_t estimate = firstSize * count;
        return std::min(limit, estimate + estimate / 8);
    }

    // Container and byte counts travel as 32-bit values; larger ones are refused, not wrapped.
    int32_t checkedCount(uint64_t size, uint8_t tag) {
        if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            zelRaise(ZelError::InvalidValue, "invalid container size, tag: %d, size: %llu", tag,
                     static_cast<unsigned long long>(size));
        }
        return static_cast<int32_t>(size);
    }

    void writeBytes(const void* data, uint64_t size, uint8_t tag) {
        writePackedBytesHead(size, tag);
        appendRun(data, size);
    }

    // Growth happens per step (each head byte, each body run): below the need, the capacity
    // becomes max(128, 2 * (length + step)). When the whole field fits, no step would grow, so
    // it is written straight into the buffer.
    template <typename Fill>
    KIV_ZEL_HOT void emit(Fill fill) {
        if (this->capacity - this->length >= zel_detail::kSmallFieldMax) {
            zel_detail::RawSink sink{reinterpret_cast<uint8_t*>(this->buffer + this->length)};
            fill(sink);
            this->length =
                static_cast<uint64_t>(reinterpret_cast<char*>(sink.cursor) - this->buffer);
            return;
        }
        zel_detail::StepSink steps;
        fill(steps);
        appendSteps(steps);
    }
    [[gnu::noinline]] void appendSteps(const zel_detail::StepSink& steps) {
        if (this->capacity - this->length >= steps.size) {
            std::memcpy(this->buffer + this->length, steps.bytes, steps.size);
            this->length += steps.size;
            return;
        }
        uint8_t offset = 0;
        for (uint8_t i = 0; i < steps.stepCount; ++i) {
            appendRun(steps.bytes + offset, steps.steps[i]);
            offset = static_cast<uint8_t>(offset + steps.steps[i]);
        }
    }
    void appendRun(const void* data, uint64_t size) {
        if (size == 0) return;
        if (this->capacity < this->length + size) grow(this->length + size);
        std::memcpy(this->buffer + this->length, data, size);
        this->length += size;
    }
    [[gnu::noinline]] void grow(uint64_t needed) {
        setCapacity(std::max<uint64_t>(128, 2 * needed));
    }
    [[gnu::noinline]] void setCapacity(uint64_t newCapacity) {
        this->buffer = W::reserve(newCapacity);
        this->capacity = newCapacity;
    }
};

}  // namespace kiv
