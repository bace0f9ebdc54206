/*
 * Decodes tagged fields from a byte buffer, moving one cursor forward through data_ up to length_.
 * A read finds its field's head with skipToTag, then decodes the body that the head's type
 * announces, going through readStructBody for structs and readElement for container items. The
 * search never moves back, so a struct's fields have to be read in ascending tag order. An absent
 * optional field leaves the caller's value as it was; an absent required one, an unaccepted type
 * or a bad size raises.
 */
#pragma once
// The input stream's inline definitions: the tag search and the reads of every field kind.
// Included by zel_stream.h after the declarations; include that header, not this one.

#ifndef KIV_ZEL_HOT
#error "include framework/codec/zel_stream.h"
#endif

namespace kiv {


KIV_ZEL_HOT bool ZelInputStream::skipToTag(uint8_t tag, ZelHeadType& type) {
    // A cursor past the end is a failure while looking, hence "not found" as well.
    while (cursor_ < length_) {
        const uint8_t first = data_[cursor_];
        unsigned headTag = first >> 4;
        uint64_t headSize = 1;
        // A tag nibble of 15 means the real tag is in the next byte: 0xF2 0x14 is tag 20 with type
        // 2.
        if (headTag == 15) {
            if (cursor_ + 1 >= length_) return false;
            headTag = data_[cursor_ + 1];
            headSize = 2;
        }
        const auto found = static_cast<ZelHeadType>(first & 0x0F);
        // A larger tag, or the end head of the enclosing struct, means the field is absent. The
        // cursor stays on that head so that a later search can still use it: looking for tag 3 at
        // byte 0x52 finds tag 5 and stops without moving.
        if (found == ZelHeadType::StructEnd || headTag > tag) return false;
        cursor_ += headSize;
        if (headTag == tag) {
            type = found;
            return true;
        }
        if (!skipWhileLooking(found)) return false;
    }
    return false;
}

// The field `tag`, its head read; when absent, a raise if it is required, else false.
KIV_ZEL_HOT bool ZelInputStream::findField(uint8_t tag, bool required, ZelHeadType& type) {
    if (skipToTag(tag, type)) return true;
    if (required) raiseRequired(tag);
    return false;
}

KIV_ZEL_HOT int64_t ZelInputStream::readIntegerBody(ZelHeadType type) {
    switch (type) {
        case ZelHeadType::Char: {
            need(1);
            const int64_t value = static_cast<int8_t>(data_[cursor_]);
            cursor_ += 1;
            return value;
        }
        case ZelHeadType::Short: {
            need(2);
            const int64_t value = zel_detail::loadBigEndian<int16_t>(data_ + cursor_);
            cursor_ += 2;
            return value;
        }
        case ZelHeadType::Int32: {
            need(4);
            const int64_t value = zel_detail::loadBigEndian<int32_t>(data_ + cursor_);
            cursor_ += 4;
            return value;
        }
        case ZelHeadType::Int64: {
            need(8);
            const int64_t value = zel_detail::loadBigEndian<int64_t>(data_ + cursor_);
            cursor_ += 8;
            return value;
        }
        // ZeroTag lands here: the head alone stands for the value, so no body byte is consumed.
        // The caller has already refused non-integer types through acceptsInteger.
        default:
            return 0;
    }
}

// A negative count becomes a large unsigned one (-1 gives 4294967295), which the container reads
// then compare with length_ before they size anything.
KIV_ZEL_HOT uint32_t ZelInputStream::readCount() {
    int64_t count = 0;
    read(count, 0, true);
    return static_cast<uint32_t>(count);
}

// Relies on the integer types having the lowest codes in order of width: with Int32 as the widest,
// codes 0 to 2 pass while Int64 (3) and Float (4) do not. ZeroTag is 12, so it needs its own test.
KIV_ZEL_HOT bool ZelInputStream::acceptsInteger(ZelHeadType type, ZelHeadType widest) noexcept {
    return type == ZelHeadType::ZeroTag ||
           static_cast<uint8_t>(type) <= static_cast<uint8_t>(widest);
}

// Shared frame of the integer reads: look up, refuse wider heads, decode. False when absent.
KIV_ZEL_HOT bool ZelInputStream::readIntegerField(uint8_t tag, bool required, ZelHeadType widest,
                                                  int64_t& value) {
    // Fields usually arrive in tag order: when the next head is this field's, with room for any
    // body after it, the body is taken without looking further or branching on its width.
    if (tag < 15 && cursor_ + 9 <= length_) {
        const uint8_t first = data_[cursor_];
        const auto type = static_cast<ZelHeadType>(first & 0x0F);
        if ((first >> 4) == tag && acceptsInteger(type, widest)) {
            // The nine bytes checked above cover the head and the widest body, so no width needs
            // its own bounds check. The widths in the table have to agree with readIntegerBody, or
            // the two paths would leave the cursor in different places.
            const unsigned width = zel_detail::kIntegerWidthByType[first & 0x0F];
            value = zel_detail::loadSignedRun(data_ + cursor_ + 1, width);
            cursor_ += 1 + width;
            return true;
        }
    }
    // The quick path leaves the cursor alone when it does not apply, so this search starts from
    // the same head. It serves tags from 15, fields with others to skip before them, and fields
    // close to the end of the buffer.
    ZelHeadType type;
    if (!skipToTag(tag, type)) {
        if (required) raiseIntegerRequired(widest, tag);
        return false;
    }
    if (!acceptsInteger(type, widest)) raiseIntegerMismatch(widest, tag, type);
    value = readIntegerBody(type);
    return true;
}

template <ZelHeadType kWidest, typename T>
KIV_ZEL_HOT void ZelInputStream::readInteger(T& value, uint8_t tag, bool required) {
    int64_t decoded;
    // `decoded` is set only when the field was found; returning here keeps the caller's default.
    if (!readIntegerField(tag, required, kWidest, decoded)) return;
    if constexpr (std::is_same_v<T, bool>)
        value = decoded != 0;
    else
        value = static_cast<T>(decoded);
}

KIV_ZEL_HOT float ZelInputStream::readFloatBody() {
    need(4);
    const auto bits = zel_detail::loadBigEndian<uint32_t>(data_ + cursor_);
    cursor_ += 4;
    return std::bit_cast<float>(bits);
}

// Reads a length byte, with the decimals in its high nibble and the body width in its low one,
// then the scaled integer. For 0x21 0x7B that is 2 decimals, width 1 and 123, which the callers
// turn into 1.23. Width 0 is a zero without a body.
KIV_ZEL_HOT int64_t ZelInputStream::readCompressedBody(uint8_t tag, unsigned& decimals) {
    need(1);
    const uint8_t lengthByte = data_[cursor_];
    cursor_ += 1;
    decimals = lengthByte >> 4;
    const unsigned width = lengthByte & 0x0F;
    int64_t scaled = 0;
    switch (width) {
        case 0:
            break;
        case 1:
            need(1);
            scaled = static_cast<int8_t>(data_[cursor_]);
            break;
        case 2:
            need(2);
            scaled = zel_detail::loadBigEndian<int16_t>(data_ + cursor_);
            break;
        case 4:
            need(4);
            scaled = zel_detail::loadBigEndian<int32_t>(data_ + cursor_);
            break;
        case 8:
            need(8);
            scaled = zel_detail::loadBigEndian<int64_t>(data_ + cursor_);
            break;
        default:
            raiseCompressedWidth(tag, decimals, width);
    }
    // The cases above only look at the body; the cursor passes it here, once the width is known to
    // be valid.
    cursor_ += width;
    raisePrecision(decimals);
    return scaled;
}

// Keeps the largest number of decimals met. Starting from 255, which is -1 as a signed byte, a
// field with 0 decimals sets 0, one with 2 raises it to 2, and a later one with 1 changes nothing.
KIV_ZEL_HOT void ZelInputStream::raisePrecision(unsigned decimals) noexcept {
    // The register counts 255 as below every precision.
    if (static_cast<int8_t>(decimals) > static_cast<int8_t>(precision))
        precision = static_cast<uint8_t>(decimals);
}

KIV_ZEL_HOT void ZelInputStream::readDoubleCompress(double& value, uint8_t tag) {
    unsigned decimals;
    const int64_t scaled = readCompressedBody(tag, decimals);
    value = static_cast<double>(scaled) / zel_detail::kPowerOfTenAsDouble[decimals];
}

KIV_ZEL_HOT void ZelInputStream::readFloatCompress(float& value, uint8_t tag) {
    unsigned decimals;
    const int64_t scaled = readCompressedBody(tag, decimals);
    // The scaled value is rounded to double and then to float, and the division is done in single
    // precision. Merging these steps can change the last bit of the result.
    value = static_cast<float>(static_cast<double>(scaled)) /
            static_cast<float>(kZelPowerOfTen[decimals]);
}

KIV_ZEL_HOT void ZelInputStream::read(double& value, uint8_t tag, bool required) {
    // The common cases: this field's head next, a compressed decimal or a plain double, and
    // room for an eight-byte body, so that no bounds check depends on the width.
    const uint8_t ownHead = static_cast<uint8_t>(tag << 4);
    // Ten bytes are the head, the length byte and an eight-byte body, the longest compressed form.
    if (tag < 15 && cursor_ + 10 <= length_) {
        const uint8_t first = data_[cursor_];
        if (first == (ownHead | static_cast<uint8_t>(ZelHeadType::Double))) {
            value = std::bit_cast<double>(zel_detail::loadBigEndian<uint64_t>(data_ + cursor_ + 1));
            cursor_ += 9;
            return;
        }
        // The next byte is looked up before the head is known to be compressed; it is within the
        // checked room, and the entry goes unused for other heads. A form of size 0 falls through
        // to the general path, where readCompressedBody refuses bad widths.
        const zel_detail::CompressedForm& form = zel_detail::kCompressedForms[data_[cursor_ + 1]];
        if (first == (ownHead | static_cast<uint8_t>(ZelHeadType::CompressedDouble)) &&
            form.size != 0) {
            value = zel_detail::compressedValue(data_ + cursor_ + 2, form);
            // form.size has to count the length byte as well as the body, since only the head is
            // added here.
            cursor_ += 1 + form.size;
            raisePrecision(static_cast<uint8_t>(form.precision));
            return;
        }
    }
    ZelHeadType type;
    if (!findField(tag, required, type)) return;
    switch (type) {
        case ZelHeadType::Double: {
            need(8);
            const auto bits = zel_detail::loadBigEndian<uint64_t>(data_ + cursor_);
            cursor_ += 8;
            value = std::bit_cast<double>(bits);
            break;
        }
        case ZelHeadType::Float:
            value = static_cast<double>(readFloatBody());
            break;
        case ZelHeadType::ZeroTag:
            value = 0.0;
            break;
        case ZelHeadType::CompressedDouble:
            readDoubleCompress(value, tag);
            break;
        default:
            raiseDoubleMismatch(tag, type);
    }
}

KIV_ZEL_HOT void ZelInputStream::read(float& value, uint8_t tag, bool required) {
    ZelHeadType type;
    if (!findField(tag, required, type)) return;
    switch (type) {
        case ZelHeadType::Float:
            value = readFloatBody();
            break;
        case ZelHeadType::ZeroTag:
            value = 0.0f;
            break;
        case ZelHeadType::CompressedDouble:
            readFloatCompress(value, tag);
            break;
        // A Double head ends up here too: a float field takes no wider type, whereas the double
        // read accepts Float and widens it.
        default:
            raiseFloatMismatch(tag, type);
    }
}

KIV_ZEL_HOT void ZelInputStream::read(std::string& value, uint8_t tag, bool required) {
    ZelHeadType type;
    if (!findField(tag, required, type)) return;
    uint64_t size;
    if (type == ZelHeadType::String1) {
        need(1);
        size = data_[cursor_];
        cursor_ += 1;
    } else if (type == ZelHeadType::String4) {
        need(4);
        size = zel_detail::loadBigEndian<uint32_t>(data_ + cursor_);
        cursor_ += 4;
        // Only the four-byte length can exceed the limit, as String1 stops at 255.
        if (size > kZelMaxStringSize) raiseStringSize(tag, size);
    } else {
        raiseStringMismatch(tag, type);
    }
    // Checked before the assignment, so a length longer than the remaining bytes never sizes the
    // string.
    need(size);
    zel_detail::assignString(value, data_ + cursor_, size);
    cursor_ += size;
}

template <typename T>
size_t ZelInputStream::boundedReservation(uint32_t count) const {
    // Every element takes at least one byte on the wire, and the reservation stays within a
    // few times the bytes left; a vector that really holds more grows as elements arrive.
    const uint64_t left = cursor_ < length_ ? length_ - cursor_ : 0;
    // With 100 bytes left and 32-byte elements this gives 12, so a declared count of 1000 reserves
    // room for 12.
    const uint64_t byMemory = 4 * left / sizeof(T);
    return static_cast<size_t>(std::min<uint64_t>({count, left, byMemory}));
}

template <ZelStruct T>
void ZelInputStream::read(T& value, uint8_t tag, bool required) {
    ZelHeadType type;
    if (!findField(tag, required, type)) return;
    if (type != ZelHeadType::StructBegin) raiseStructMismatch(tag, type);
    readStructBody(value);
}

template <ZelStruct T>
KIV_ZEL_HOT void ZelInputStream::readStructBody(T& value) {
    DepthGuard guard(*this);
    value.readFrom(*this);
    // Usually the struct's one-byte end head follows its last field at once.
    if (cursor_ < length_ &&
        (data_[cursor_] & 0x0F) == static_cast<uint8_t>(ZelHeadType::StructEnd) &&
        (data_[cursor_] >> 4) != 15) {
        ++cursor_;
        return;
    }
    // Fields that readFrom did not ask for may still lie ahead. They and the end head have to be
    // consumed here, or the parent's next search would meet this struct's StructEnd and take it
    // for its own.
    skipStruct();
}

// Alternates between runs and single reads. If count is 5 and the first run stops at index 2, the
// stream reads element 2 itself and a new run starts at 3, so each round advances by at least one
// element or raises.
template <typename T, typename A>
void ZelInputStream::readRunElements(std::vector<T, A>& value, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
        ZelReadRun run = beginRun();
        i = run.readElements(value, i, count);
        // The run has to hand its position back before the stream reads on from cursor_.
        endRun(run);
        if (i == count) return;
        // An element the run does not take, read by the stream.
        if (i == value.size()) value.emplace_back();
        readStructElement(value[i++]);
    }
}

template <ZelStruct T>
KIV_ZEL_HOT void ZelInputStream::readStructElement(T& value) {
    // An element's head is nearly always the one-byte StructBegin at tag 0.
    constexpr uint8_t kElementHead = static_cast<uint8_t>(ZelHeadType::StructBegin);
    if (cursor_ < length_ && data_[cursor_] == kElementHead) [[likely]] {
        ++cursor_;
        readStructBody(value);
        return;
    }
    // Any other head goes through the general read, which raises if the element is missing or is
    // not a struct.
    read(value, 0, true);
}

template <typename T, typename A>
bool ZelInputStream::read(std::vector<T, A>& value, uint8_t tag, bool required) {
    if constexpr (kZelIsByte<T>) {
        return readBytes(value, tag, required);
    } else {
        ZelHeadType type;
        if (!findField(tag, required, type)) return false;
        if (type != ZelHeadType::List) raiseVectorMismatch(tag, type);
        DepthGuard guard(*this);
        const uint32_t count = readCount();
        if (count > length_) raiseVectorSize(tag, count);
        // Surplus elements are dropped and the others are read into in place, so a reused vector
        // keeps their storage.
        if (value.size() > count) value.erase(value.begin() + count, value.end());
        const size_t reservation = boundedReservation<T>(count);
        if (value.capacity() < reservation) value.reserve(reservation);
        if constexpr (ZelRunReadStruct<T>) {
            readRunElements(value, count);
            return true;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (i == value.size()) value.emplace_back();
            // An element of std::vector<bool> is a proxy that cannot bind to a bool reference, so
            // it is read through a local.
            if constexpr (std::is_same_v<T, bool>) {
                bool element = false;
                readElement(element, 0);
                value[i] = element;
            } else if constexpr (ZelStruct<T>) {
                readStructElement(value[i]);
            } else {
                readElement(value[i], 0);
            }
        }
        return true;
    }
}

template <typename K, typename V, typename C, typename A>
void ZelInputStream::read(std::map<K, V, C, A>& value, uint8_t tag, bool required) {
    ZelHeadType type;
    if (!findField(tag, required, type)) return;
    if (type != ZelHeadType::Map) raiseMapMismatch(tag, type);
    DepthGuard guard(*this);
    const uint32_t count = readCount();
    if (count > length_) raiseMapSize(tag, count);
    value.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // The key is read at tag 0 and the mapped value at tag 1, then both move into the map. The
        // end() hint makes insertion cheap when keys arrive in ascending order, as the output
        // stream's walk over a map writes them.
        std::pair<K, V> entry{};
        readElement(entry.first, 0);
        readElement(entry.second, 1);
        // A repeated key keeps the entry read first.
        value.try_emplace(value.end(), std::move(entry.first), std::move(entry.second));
    }
}

// Accepts two forms. A SimpleList holds an inner Char head, a count and the raw bytes: 0x1D 0x00
// 0x00 0x03 followed by three bytes is a three-byte vector at tag 1. A List holds a separate
// integer field for each byte. The result is true for a present field even when its count is 0.
template <typename B, typename A>
bool ZelInputStream::readBytes(std::vector<B, A>& value, uint8_t tag, bool required) {
    ZelHeadType type;
    if (!findField(tag, required, type)) return false;
    if (type == ZelHeadType::SimpleList) {
        const ZelHead inner = readHead();
        if (inner.type != ZelHeadType::Char) {
            zelRaise(ZelError::Mismatch,
                     "type mismatch, tag: %d, type: %d, %d, headTag: %d, hheadTag: %d", tag, 13,
                     static_cast<int>(inner.type), tag, inner.tag);
        }
        const uint32_t count = readCount();
        if (count > length_) {
            zelRaise(ZelError::InvalidValue, "invalid size, tag: %d, type: %d, %d, size: %d", tag,
                     13, 0, static_cast<int32_t>(count));
        }
        // Checked before sizing the destination: no allocation for bytes that are not there.
        if (cursor_ + count > length_) raiseSkipOverflow();
        value.resize(count);
        // data() may be null for an empty vector, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (count > 0) std::memcpy(value.data(), data_ + cursor_, count);
        cursor_ += count;
    } else if (type == ZelHeadType::List) {
        const uint32_t count = readCount();
        if (count > length_) {
            zelRaise(ZelError::InvalidValue, "invalid size, tag: %d, type: %d, size: %d", tag, 9,
                     static_cast<int32_t>(count));
        }
        value.clear();
        value.reserve(boundedReservation<B>(count));
        for (uint32_t i = 0; i < count; ++i) {
            // Elements are read as signed bytes, and the cast restores the bit pattern: 200
            // arrives as -56 and becomes 200 again in an unsigned byte type.
            int8_t element = 0;
            readElement(element, 0);
            value.push_back(static_cast<B>(element));
        }
    } else {
        zelRaise(ZelError::Mismatch, "type mismatch, tag: %d, type: %d", tag,
                 static_cast<int>(type));
    }
    return true;
}

}  // namespace kiv
