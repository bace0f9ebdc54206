/*
 * Holds the parts of the codec kept out of line: bounds-checked copying from a borrowed byte
 * range, decoding field heads, stepping over unwanted fields, raising decode errors, and growing
 * the writer's heap block. A skip reads a head, then moves the cursor by the body size its type
 * implies, recursing for containers. Fixed-size skips don't test the new position, so the cursor
 * may pass the end; the next bounds-checked read, or atEnd, then raises. The failure helpers don't
 * return, and callers rely on that.
 */
#include "framework/codec/zel_stream.h"

#include <cstdlib>
#include <new>

namespace kiv {

// ---- buffer reader -----------------------------------------------------------------------

void BufferReader::raisePeekOverflow() const {
    // The number reported is the length of the whole range, cut to 32 bits, not the size of the
    // request that failed.
    zelRaise(ZelError::Decode, "buffer overflow when peekBuf, over %u.",
             static_cast<unsigned>(length_));
}

void BufferReader::raiseSkipOverflow() const {
    zelRaise(ZelError::Decode, "buffer overflow when skip, over %u.",
             static_cast<unsigned>(length_));
}

bool BufferReader::atEnd() const {
    // Skips add to the cursor unchecked, so a body cut short shows up here as a cursor beyond the
    // length rather than as a clean end.
    if (cursor_ > length_) raiseSkipOverflow();
    return cursor_ == length_;
}

void BufferReader::peekBuf(void* dest, uint64_t n, uint64_t offset) const {
    if (cursor_ + offset + n > length_) raisePeekOverflow();
    // With n of 0 memcpy is not called, so dest may then be null.
    if (n > 0) std::memcpy(dest, data_ + cursor_ + offset, n);
}

void BufferReader::readBuf(void* dest, uint64_t n) {
    // Testing n against the length first keeps a huge n from wrapping the sum. Raising before the
    // copy leaves both dest and the cursor untouched.
    if (n > length_ || cursor_ + n > length_) raiseSkipOverflow();
    peekBuf(dest, n);
    cursor_ += n;
}

// ---- heads and skipping ------------------------------------------------------------------

ZelHead ZelInputStream::peekHead() const {
    need(1);
    // The low four bits are the type, the high four the tag; a high half of 15 means the tag is in
    // the next byte. So 0x23 is type 3 at tag 2 in one byte, and 0xF0 0x14 is type 0 at tag 20 in
    // two.
    const uint8_t first = data_[cursor_];
    const auto type = static_cast<ZelHeadType>(first & 0x0F);
    if ((first >> 4) != 15) return ZelHead{type, static_cast<uint8_t>(first >> 4), 1};
    // Asked for only once the long form is known, so a one-byte head may be the last byte of the
    // input.
    need(2);
    return ZelHead{type, data_[cursor_ + 1], 2};
}

ZelHead ZelInputStream::readHead() {
    const ZelHead head = peekHead();
    cursor_ += head.size;
    return head;
}

// On failure the cursor stays wherever the skip stopped, while each DepthGuard has given its level
// back during unwinding. Being noexcept, an exception of any other type ends the program.
bool ZelInputStream::skipWhileLooking(ZelHeadType type) noexcept {
    try {
        skipField(type);
        return true;
    } catch (const ZelDecodeException&) {
        return false;
    }
}

// Expects the cursor just past the field's head. The precision register is left alone, so skipped
// decimals don't count towards it.
void ZelInputStream::skipField(ZelHeadType type) {
    switch (type) {
        case ZelHeadType::Char:
            cursor_ += 1;
            break;
        case ZelHeadType::Short:
            cursor_ += 2;
            break;
        case ZelHeadType::Int32:
        case ZelHeadType::Float:
            cursor_ += 4;
            break;
        case ZelHeadType::Int64:
        case ZelHeadType::Double:
            cursor_ += 8;
            break;
        case ZelHeadType::String1: {
            uint8_t size;
            peekBuf(&size, 1);
            // peekBuf does not move the cursor, so the length byte is added along with the
            // characters: a length of 5 moves it by 6.
            cursor_ += 1 + static_cast<uint64_t>(size);
            break;
        }
        case ZelHeadType::String4: {
            uint8_t size[4];
            peekBuf(size, 4);
            // Widened to 64 bits before the addition, so a length near 2^32 cannot wrap to a small
            // step.
            cursor_ += 4 + static_cast<uint64_t>(zel_detail::loadBigEndian<uint32_t>(size));
            break;
        }
        case ZelHeadType::Map: {
            DepthGuard guard(*this);
            // An entry is two fields, key then value: a count of 3 skips six. The product wraps,
            // so 0x80000001 skips two.
            const uint32_t fields = readCount() * 2u;  // doubled in 32 bits, as peers count
            for (uint32_t i = 0; i < fields; ++i) skipField();
            break;
        }
        case ZelHeadType::List: {
            DepthGuard guard(*this);
            const uint32_t count = readCount();
            for (uint32_t i = 0; i < count; ++i) skipField();
            break;
        }
        case ZelHeadType::StructBegin: {
            // Counts the level before recursing, which bounds the stack when structs nest.
            DepthGuard guard(*this);
            skipStruct();
            break;
        }
        case ZelHeadType::StructEnd:
        case ZelHeadType::ZeroTag:
            break;
        case ZelHeadType::SimpleList: {
            // A packed list holds an element head, a count, then the raw bytes; Char is the one
            // element type accepted.
            const ZelHead inner = readHead();
            if (inner.type != ZelHeadType::Char) {
                zelRaise(ZelError::Mismatch,
                         "skipField with invalid type, type value: %d, %d, headTag: %d.", 13,
                         static_cast<int>(inner.type), inner.tag);
            }
            // readCount moves the cursor itself. The right side of a compound assignment is
            // evaluated first, so the bytes are counted from just after the count.
            cursor_ += readCount();
            break;
        }
        case ZelHeadType::CompressedDouble: {
            uint8_t lengthByte;
            peekBuf(&lengthByte, 1);
            // The low half of the length byte is the body's width, the high half the precision:
            // 0x24 has four body bytes, so the cursor moves by 5.
            cursor_ += 1 + static_cast<uint64_t>(lengthByte & 0x0F);
            break;
        }
        // The size of an unknown type's body can't be told, so nothing after it could be located.
        default:
            zelRaise(ZelError::Mismatch, "skipField with invalid type, type value:%d.",
                     static_cast<int>(type));
    }
}

bool ZelInputStream::readPackedBytesHead(uint8_t tag, uint32_t& count) {
    ZelHeadType type;
    // skipToTag has consumed the outer head when it succeeds, so a false result for another type
    // leaves the cursor on that field's body, with count unset.
    if (!skipToTag(tag, type) || type != ZelHeadType::SimpleList) return false;
    const ZelHead inner = readHead();
    if (inner.type != ZelHeadType::Char) {
        zelRaise(ZelError::Mismatch, "type mismatch, tag: %d, type: %d, %d, headTag: %d, hheadTag: %d",
                 tag, 13, static_cast<int>(inner.type), tag, inner.tag);
    }
    count = readCount();
    return true;
}

void ZelInputStream::skipField() {
    skipField(readHead().type);
}

// Starts inside a struct, at any field boundary, and consumes its end head. Nested structs are
// finished within skipField, so the first StructEnd seen here is this struct's own. If the end is
// missing, readHead raises when the input runs out.
void ZelInputStream::skipStruct() {
    for (;;) {
        const ZelHead head = readHead();
        if (head.type == ZelHeadType::StructEnd) return;
        skipField(head.type);
    }
}

// ---- failures ----------------------------------------------------------------------------

void ZelInputStream::raiseCompressedWidth(uint8_t tag, unsigned decimals, unsigned width) {
    zelRaise(
        ZelError::Mismatch,
        "readDoubleCompress error, wrong long-length! Tag: %d, precision: %d, long-length: %d.",
        tag, static_cast<int>(decimals), static_cast<int>(width));
}

// Reached from DepthGuard's constructor, which first takes back its increment because its
// destructor won't run. The 101st open level is the first to fail.
void ZelInputStream::raiseTooDeep() {
    zelRaise(ZelError::Decode, "nesting deeper than %u levels.", static_cast<unsigned>(kMaxDepth));
}

void ZelInputStream::raiseRequired(uint8_t tag) {
    zelRaise(ZelError::RequireNotExist, "require field not exist, tag: %d", tag);
}

// The message is chosen by the widest head the field accepts. The cases need no break because
// zelRaise does not return.
void ZelInputStream::raiseIntegerRequired(ZelHeadType widest, uint8_t tag) {
    switch (widest) {
        case ZelHeadType::Char:
            zelRaise(ZelError::RequireNotExist, "require field not exist, tag: %d.", tag);
        case ZelHeadType::Int32:
            zelRaise(ZelError::RequireNotExist,
                     "require field not exist, tag: %d headType: %d, headTag: %d", tag, 1, 1);
        default:
            raiseRequired(tag);
    }
}

// The type named is the one the field is read as, not its C++ type: a uint16_t reports 'Int32' and
// a uint32_t 'Int64'.
void ZelInputStream::raiseIntegerMismatch(ZelHeadType widest, uint8_t tag, ZelHeadType type) {
    const int found = static_cast<int>(type);
    switch (widest) {
        case ZelHeadType::Char:
            zelRaise(ZelError::Mismatch,
                     "read 'Char' type mismatch, tag: %d, headTag: %d, get type: %d.", tag, tag,
                     found);
        case ZelHeadType::Short:
            zelRaise(ZelError::Mismatch,
                     "read 'Short' type mismatch, tag: %d, get type: %d, headTag: %d.", tag, found,
                     tag);
        case ZelHeadType::Int32:
            zelRaise(ZelError::Mismatch, "read 'Int32' type mismatch, tag: %d, get type: %d.", tag,
                     found);
        default:
            zelRaise(ZelError::Mismatch,
                     "read 'Int64' type mismatch, tag: %d, headTag: %d, get type: %d.", tag, tag,
                     found);
    }
}

void ZelInputStream::raiseFloatMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch, "read 'Float' type mismatch, tag: %d, get type: %d, headTag: %d.",
             tag, static_cast<int>(type), tag);
}

void ZelInputStream::raiseDoubleMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch,
             "read 'Double' type mismatch, tag: %d, get type: %d, headType: %d.", tag,
             static_cast<int>(type), tag);
}

void ZelInputStream::raiseStringMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch, "read 'string' type mismatch, tag: %d, get type: %d.", tag,
             static_cast<int>(type));
}

void ZelInputStream::raiseStringSize(uint8_t tag, uint64_t size) {
    // Printed as a signed 32-bit number, so a size of 4294967295 appears as -1.
    zelRaise(ZelError::InvalidValue, "invalid string size, tag: %d, size: %d, headTag: %d", tag,
             static_cast<int32_t>(size), tag);
}

void ZelInputStream::raiseStructMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch, "read 'struct' type mismatch, tag: %d, get type: %d, headTag: %d.",
             tag, static_cast<int>(type), tag);
}

void ZelInputStream::raiseVectorMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch, "read 'vector' type mismatch, tag: %d, get type: %d.", tag,
             static_cast<int>(type));
}

void ZelInputStream::raiseMapMismatch(uint8_t tag, ZelHeadType type) {
    zelRaise(ZelError::Mismatch, "read 'map' type mismatch, tag: %d, get type: %d.", tag,
             static_cast<int>(type));
}

void ZelInputStream::raiseVectorSize(uint8_t tag, uint32_t count) {
    zelRaise(ZelError::InvalidValue, "invalid size, tag: %d, type: %d, size: %d, headTag: %d", tag,
             9, static_cast<int32_t>(count), tag);
}

void ZelInputStream::raiseMapSize(uint8_t tag, uint32_t count) {
    zelRaise(ZelError::InvalidValue, "invalid map, tag: %d, size: %d, headTag: %d", tag,
             static_cast<int32_t>(count), tag);
}

// ---- heap-block writer -------------------------------------------------------------------

BufferWriter::~BufferWriter() {
    // The block comes from realloc, so it must go back through free, not delete; a null pointer is
    // accepted.
    std::free(buffer);
}

// Changes the buffer pointer alone; length and capacity are left to the caller. The block may
// move, so pointers into the old one must be replaced by the returned address.
char* BufferWriter::reserve(uint64_t newCapacity) {
    // realloc keeps the first `length` bytes; on failure the old block stays valid.
    void* grown = std::realloc(buffer, newCapacity);
    // Thrown before buffer is assigned, so the writer still owns its old block and the destructor
    // frees it.
    if (grown == nullptr) throw std::bad_alloc();
    buffer = static_cast<char*>(grown);
    return buffer;
}

}  // namespace kiv
