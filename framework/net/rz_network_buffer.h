#pragma once
// The byte queue of one network connection: received chunks are queued as they arrive and read
// across chunk boundaries without being joined; consuming advances a read position. It also
// extracts length-prefixed packets (a 4-byte big-endian length that counts itself, then the body).
// No locking: a buffer belongs to one connection and its network thread.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/rz_exception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_NetWorkBuffer_Exception, RZ_Exception);

class RZ_NetWorkBuffer {
  public:
    // One chunk; its unread part runs from `pos` to the end.
    struct Buffer {
        std::vector<char> bytes;
        size_t pos = 0;

        Buffer() = default;
        explicit Buffer(std::vector<char> data) : bytes(std::move(data)) {}
        Buffer(const char* data, size_t count) : bytes(data, data + count) {}

        size_t unread() const { return bytes.size() - pos; }
        const char* unreadData() const { return bytes.data() + pos; }
    };
    using BufferPtr = std::shared_ptr<Buffer>;
    using BufferList = std::list<BufferPtr>;

    enum PACKET_TYPE { PACKET_INCOMPLETE = 0, PACKET_COMPLETE = 1, PACKET_INVALID = -1 };

    // Walks the unread bytes across chunk boundaries.
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        iterator() = default;
        iterator(const RZ_NetWorkBuffer* owner, BufferList::const_iterator entry, size_t position)
            : owner_(owner), entry_(entry), position_(position) {}

        reference operator*() const { return (*entry_)->unreadData()[offset_]; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const {
            return owner_ == other.owner_ && entry_ == other.entry_ && position_ == other.position_;
        }
        bool operator!=(const iterator& other) const { return !(*this == other); }
        difference_type operator-(const iterator& other) const {
            return static_cast<difference_type>(position_) -
                   static_cast<difference_type>(other.position_);
        }
        size_t position() const { return position_; }

      private:
        const RZ_NetWorkBuffer* owner_ = nullptr;
        BufferList::const_iterator entry_{};
        size_t position_ = 0;
        size_t offset_ = 0;  // inside the current entry's unread part
    };

    using ReleaseCallback = std::function<void(RZ_NetWorkBuffer*)>;

    explicit RZ_NetWorkBuffer(void* owner = nullptr) : owner_(owner) {}
    ~RZ_NetWorkBuffer();
    RZ_NetWorkBuffer(const RZ_NetWorkBuffer&) = delete;
    RZ_NetWorkBuffer& operator=(const RZ_NetWorkBuffer&) = delete;

    void* getOwner() const { return owner_; }
    // A slot for the owner's per-connection object (a TLS session, an HTTP decoder state).
    // With a clean-up function the slot owns the object: clearBuffers, the destructor and a
    // later setContext free it.
    using ContextCleanup = std::function<void(void*)>;
    void* getContext() const { return context_; }
    void setContext(void* context, ContextCleanup cleanup = nullptr);
    void setReleaseCallback(ReleaseCallback callback) { release_ = std::move(callback); }

    // Appending. The shared form queues that very chunk, so consuming here advances its own
    // read position.
    void addBuffer(const BufferPtr& buffer);
    void addBuffer(const std::vector<char>& bytes);
    void addBuffer(const char* data, size_t count);

    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    void clearBuffers();

    // The unread bytes of the first chunk: the next piece to send. (null, 0) when empty.
    std::pair<const char*, size_t> front() const;
    // The unread bytes of up to `maxPieces` leading chunks, for one gathering write; returns
    // how many pieces were filled.
    size_t frontPieces(iovec* pieces, size_t maxPieces) const;

    size_t copyFront(char* destination, size_t n) const;
    bool peek(size_t n, std::string& out) const;
    bool peek(size_t n, std::vector<char>& out) const;
    std::string allAsString() const;
    std::vector<char> allAsBytes() const;
    // The first 4 unread bytes as a big-endian number; 0 when fewer are held.
    uint32_t peekUInt32() const;
    // Joins all chunks into one and returns its first unread byte (null when nothing is held).
    const char* flatten();

    iterator begin() const { return iterator(this, buffers_.begin(), 0); }
    iterator end() const { return iterator(this, buffers_.end(), length_); }
    // Position of the first match of the pattern in [first, last), or `last`.
    iterator search(iterator first, iterator last, const char* patternBegin,
                    const char* patternEnd) const;
    // The bytes from `first` up to `last`, across chunks; empty when `first` is end() or equals
    // `last`. Throws RZ_NetWorkBuffer_Exception when `last` lies before `first`.
    std::string iteratorToIterator(const iterator& first, const iterator& last) const;
    // The first n unread bytes, not consumed; throws RZ_NetWorkBuffer_Exception when fewer
    // are held.
    std::string getHeader(size_t n) const;

    bool consume(size_t n);
    PACKET_TYPE parseLengthPrefixed(std::vector<char>& out, uint32_t minLength, uint32_t maxLength);
    // Takes every unread byte as one packet (a request of the local download server).
    static PACKET_TYPE parseWhole(RZ_NetWorkBuffer& in, std::vector<char>& out);

  private:
    void append(BufferPtr buffer);
    void freeContext();

    void* owner_;
    void* context_ = nullptr;
    ContextCleanup contextCleanup_;
    ReleaseCallback release_;
    BufferList buffers_;
    size_t length_ = 0;
};

}  // namespace kiv
