#pragma once
// The template of every concrete event type: a payload struct joined to a base event under a
// type id.
//
//   using QuoteEvent = kiv::EventInheritImp<algo::Quote, kiv::Event, 160>;          // direct
//   using QueryReq = kiv::EventInheritImp<algo::Query, kiv::EventReqBase, 120>;     // request
//
// The payload comes first in the object, the base second; the template adds no data. Events
// are made only by the static create (registered with kiv::EventFactory) and shared by handle.
//
// Encoded form, a bare run of codec fields:
//   tag 0  byte vector  the header, only on the first encode after enableContext and only when
//                       seqId or extendParam has content (the context)
//   tag 1  int32        the header's eName
//   tag 2  byte vector  the base's encoding: the header for kiv::Event, else the base type's own
//                       form on this same object (with the outer eName and never a context)
//   tag 3  byte vector  the payload's bytes, present also when empty
// decode ignores tag 0 and the value at tag 1 (the caller created the object from it).

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event.h"

namespace kiv {

// The payload's encoding replaces `out`; a failed write leaves `out` as it was.
template <ZelStruct Payload>
void encodePayload(const Payload& payload, std::vector<char>& out) {
    ZelOutputStream<BufferWriterVector> os;
    payload.writeTo(os);
    os.swapBuffer(out);
}

// Fills the payload from its bytes; no bytes leave it exactly as it was.
template <ZelStruct Payload>
void decodePayload(const std::vector<char>& bytes, Payload& payload) {
    if (bytes.empty()) return;
    ZelInputStream is(bytes.data(), bytes.size());
    payload.readFrom(is);
}

namespace event_block_detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Blocks above this size miss the general allocator's per-thread cache and take its slow path
// (a consolidation pass at every request while small chunks wait to be merged); events of a
// payload that large (an order update carries two orders) keep their freed blocks per thread.
constexpr std::size_t kCachedAbove = 1024;

// A thread's freed blocks of one size, handed out again before the allocator is asked.
template <std::size_t Size>
class BlockCache {
  public:
    static constexpr std::size_t kCapacity = 32;

    static void* take() {
        BlockCache* cache = ofThread();
        if (cache == nullptr || cache->count_ == 0) return ::operator new(Size);
        return cache->blocks_[--cache->count_];
    }
    static void give(void* block) {
        BlockCache* cache = ofThread();
        if (cache == nullptr || cache->count_ == kCapacity) {
            ::operator delete(block);
            return;
        }
        cache->blocks_[cache->count_++] = block;
    }

    ~BlockCache() {
        gone() = true;
        while (count_ > 0) ::operator delete(blocks_[--count_]);
    }

  private:
    // Trivially destructible, so it is still readable after the cache of an exiting thread is
    // gone (an event freed by a later thread-exit destructor goes straight to the allocator).
    static bool& gone() {
        thread_local bool flag = false;
        return flag;
    }
    static BlockCache* ofThread() {
        if (gone()) return nullptr;
        thread_local BlockCache cache;
        return &cache;
    }

    void* blocks_[kCapacity];
    std::size_t count_ = 0;
};

}  // namespace event_block_detail

template <ZelStruct Payload, typename Base, int32_t ID>
class EventInheritImp : public Payload, public Base {
  public:
    static constexpr int32_t kId = ID;

    // The only way an event type is constructed: empty tag, payload at its defaults.
    static EventPtr create() { return EventPtr(new EventInheritImp(std::string())); }

    ~EventInheritImp() override = default;

    static void* operator new(std::size_t size) {
        if constexpr (kKeepsBlocks) {
            if (size == sizeof(EventInheritImp)) return event_block_detail::BlockCache<sizeof(EventInheritImp)>::take();
        }
        return ::operator new(size);
    }
    static void operator delete(void* block, std::size_t size) noexcept {
        if constexpr (kKeepsBlocks) {
            if (size == sizeof(EventInheritImp)) {
                event_block_detail::BlockCache<sizeof(EventInheritImp)>::give(block);
                return;
            }
        }
        ::operator delete(block);
    }

    std::vector<char> encode() override {
        ZelOutputStream<BufferWriterVector> os;
        std::vector<char> bytes;
        if (this->takeContext(bytes)) os.write(bytes, 0);
        os.write(this->getEName(), 1);
        os.write(Base::encode(), 2);
        encodePayload(static_cast<const Payload&>(*this), bytes);
        os.write(bytes, 3);
        return os.takeBuffer();
    }

    void decode(const char* data, size_t length) override {
        ZelInputStream is(data, length);
        int32_t ignoredId = 0;
        is.read(ignoredId, 1, true);
        std::vector<char> bytes;
        is.read(bytes, 2, true);
        Base::decode(bytes.data(), bytes.size());
        bytes.clear();
        is.read(bytes, 3, true);
        decodePayload(bytes, static_cast<Payload&>(*this));
    }

  protected:
    static constexpr bool kKeepsBlocks =
        !event_block_detail::kSanitized && sizeof(Payload) + sizeof(Base) > event_block_detail::kCachedAbove;

    explicit EventInheritImp(const std::string& tag) : Payload(), Base(tag) { this->setEName(ID); }
};

}  // namespace kiv
