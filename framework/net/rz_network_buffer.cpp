/*
 * Queues received bytes as a list of chunks and keeps length_ equal to the sum of their unread
 * parts. Bytes enter through append, are read through copyFront without moving any position, and
 * leave through consume. The packet parsers combine these steps: copy the bytes out, then consume
 * them. Empty chunks are kept out of the list, which the iterator relies on. Iterators and
 * pointers into the queue last only until consume, flatten or clearBuffers changes it.
 */
#include "framework/net/rz_network_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace kiv {

RZ_NetWorkBuffer::iterator& RZ_NetWorkBuffer::iterator::operator++() {
    if (position_ >= owner_->length_) return *this;
    ++position_;
    // Stepping to the next chunk as soon as this one ends makes the iterator past the last byte
    // equal to end(). With chunks of 3 and 2 bytes, the fifth step gives position 5 and the list's
    // end as entry.
    if (++offset_ == (*entry_)->unread()) {
        ++entry_;
        offset_ = 0;
    }
    return *this;
}

RZ_NetWorkBuffer::~RZ_NetWorkBuffer() {
    // The callback runs first, while the chunks and the context are still in place.
    if (release_) release_(this);
    freeContext();
}

void RZ_NetWorkBuffer::setContext(void* context, ContextCleanup cleanup) {
    // Setting the same pointer again only replaces its clean-up; the object stays alive.
    if (context != context_) freeContext();
    context_ = context;
    contextCleanup_ = std::move(cleanup);
}

void RZ_NetWorkBuffer::freeContext() {
    // The slot is emptied before the clean-up runs, so a clean-up that comes back to this buffer
    // finds no context to free a second time.
    void* context = context_;
    ContextCleanup cleanup = std::move(contextCleanup_);
    context_ = nullptr;
    contextCleanup_ = nullptr;
    if (context != nullptr && cleanup) cleanup(context);
}

void RZ_NetWorkBuffer::append(BufferPtr buffer) {
    length_ += buffer->unread();
    buffers_.push_back(std::move(buffer));
}

void RZ_NetWorkBuffer::addBuffer(const BufferPtr& buffer) {
    // length_ counts the unread bytes as they are now, so nobody else may move the chunk's pos or
    // resize it while it is queued.
    if (buffer && buffer->unread() > 0) append(buffer);
}

void RZ_NetWorkBuffer::addBuffer(const std::vector<char>& bytes) {
    if (!bytes.empty()) append(std::make_shared<Buffer>(bytes));
}

void RZ_NetWorkBuffer::addBuffer(const char* data, size_t count) {
    if (data != nullptr && count > 0) append(std::make_shared<Buffer>(data, count));
}

void RZ_NetWorkBuffer::clearBuffers() {
    buffers_.clear();
    length_ = 0;
    freeContext();
}

std::pair<const char*, size_t> RZ_NetWorkBuffer::front() const {
    if (buffers_.empty()) return {nullptr, 0};
    const Buffer& first = *buffers_.front();
    return {first.unreadData(), first.unread()};
}

size_t RZ_NetWorkBuffer::frontPieces(iovec* pieces, size_t maxPieces) const {
    size_t filled = 0;
    for (auto it = buffers_.begin(); it != buffers_.end() && filled < maxPieces; ++it, ++filled) {
        // iovec has no const form, hence the cast; a gathering write only reads through the
        // pointer.
        pieces[filled].iov_base = const_cast<char*>((*it)->unreadData());
        pieces[filled].iov_len = (*it)->unread();
    }
    return filled;
}

size_t RZ_NetWorkBuffer::copyFront(char* destination, size_t n) const {
    size_t wanted = std::min(n, length_);
    size_t copied = 0;
    // wanted is at most length_, so the loop stops before the list runs out. With chunks of 3 and
    // 5 bytes and n = 6, it copies 3 bytes, then 3 more.
    for (auto it = buffers_.begin(); copied < wanted; ++it) {
        size_t part = std::min((*it)->unread(), wanted - copied);
        std::memcpy(destination + copied, (*it)->unreadData(), part);
        copied += part;
    }
    return copied;
}

bool RZ_NetWorkBuffer::peek(size_t n, std::string& out) const {
    if (length_ < n) return false;
    out.resize(n);
    copyFront(out.data(), n);
    return true;
}

bool RZ_NetWorkBuffer::peek(size_t n, std::vector<char>& out) const {
    if (length_ < n) return false;
    out.resize(n);
    copyFront(out.data(), n);
    return true;
}

std::string RZ_NetWorkBuffer::allAsString() const {
    std::string all;
    peek(length_, all);
    return all;
}

std::vector<char> RZ_NetWorkBuffer::allAsBytes() const {
    std::vector<char> all;
    peek(length_, all);
    return all;
}

uint32_t RZ_NetWorkBuffer::peekUInt32() const {
    unsigned char prefix[4];
    if (copyFront(reinterpret_cast<char*>(prefix), 4) < 4) return 0;
    return (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) | (uint32_t(prefix[2]) << 8) |
           uint32_t(prefix[3]);
}

const char* RZ_NetWorkBuffer::flatten() {
    if (buffers_.empty()) return nullptr;
    if (buffers_.size() > 1) {
        // The copy is made before the list is cleared and holds just the unread bytes, so length_
        // stays right.
        auto joined = std::make_shared<Buffer>(allAsBytes());
        buffers_.clear();
        buffers_.push_back(std::move(joined));
    }
    return buffers_.front()->unreadData();
}

RZ_NetWorkBuffer::iterator RZ_NetWorkBuffer::search(iterator first, iterator last,
                                                    const char* patternBegin,
                                                    const char* patternEnd) const {
    return std::search(first, last, patternBegin, patternEnd);
}

std::string RZ_NetWorkBuffer::iteratorToIterator(const iterator& first,
                                                 const iterator& last) const {
    if (first == end() || first == last) return std::string();
    if (last.position() < first.position()) {
        throw RZ_NetWorkBuffer_Exception("[RZ_NetWorkBuffer::iteratorToIterator] sit > eit error");
    }
    std::string out;
    out.reserve(last.position() - first.position());
    for (iterator it = first; it != last && it != end(); ++it) out.push_back(*it);
    return out;
}

std::string RZ_NetWorkBuffer::getHeader(size_t n) const {
    std::string out;
    if (!peek(n, out)) {
        throw RZ_NetWorkBuffer_Exception("[RZ_NetWorkBuffer::getHeader] no enough buff(" +
                                         std::to_string(length_) + ") to get(" +
                                         std::to_string(n) + ")");
    }
    return out;
}

bool RZ_NetWorkBuffer::consume(size_t n) {
    if (length_ < n) return false;
    length_ -= n;
    // With chunks of 3 and 5 unread bytes, consume(4) drops the first chunk, leaves n at 1 and
    // moves the second chunk's pos by 1.
    while (n != 0) {
        Buffer& first = *buffers_.front();
        size_t unread = first.unread();
        if (n < unread) {
            first.pos += n;
            break;
        }
        // The chunk is used up; a chunk without unread bytes is never kept.
        buffers_.pop_front();
        n -= unread;
    }
    return true;
}

RZ_NetWorkBuffer::PACKET_TYPE RZ_NetWorkBuffer::parseLengthPrefixed(std::vector<char>& out,
                                                                    uint32_t minLength,
                                                                    uint32_t maxLength) {
    if (length_ < 4) return PACKET_INCOMPLETE;
    // The bounds are checked before anything is allocated, so a forged prefix costs nothing.
    uint32_t packetLength = peekUInt32();
    // The length includes its own 4 bytes, so a smaller value is refused even when minLength
    // allows it; packetLength - 4 would wrap around below.
    if (packetLength < std::max<uint32_t>(minLength, 4) || packetLength > maxLength) {
        return PACKET_INVALID;
    }
    // Nothing has been consumed yet, so the caller can try again when more bytes have arrived.
    if (length_ < packetLength) return PACKET_INCOMPLETE;
    // A prefix of 10 consumes 4 bytes, then copies and consumes a body of 6; bytes of a following
    // packet stay queued.
    consume(4);
    peek(packetLength - 4, out);
    consume(packetLength - 4);
    return PACKET_COMPLETE;
}

RZ_NetWorkBuffer::PACKET_TYPE RZ_NetWorkBuffer::parseWhole(RZ_NetWorkBuffer& in,
                                                           std::vector<char>& out) {
    try {
        // If the copy runs out of memory, the queue still holds all its bytes.
        out = in.allAsBytes();
    } catch (const std::exception&) {
        return PACKET_INVALID;
    }
    // Consumed, not cleared: taking a packet must not free the connection's context slot.
    in.consume(in.length());
    return PACKET_COMPLETE;
}

}  // namespace kiv
