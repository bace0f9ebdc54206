#pragma once
// The event-id to member-handler table of an event-driven component.
//
//   class OrderRouter : public kiv::ProcessEvent<OrderRouter> {
//       void onNewOrder(const kiv::EventPtr& event);
//   };
//   router.registerHandler(EN_NEW_ORDER, &OrderRouter::onNewOrder);   // at set-up
//   if (router.processEvent(event) != 0) ...                           // on delivery
//
// registerHandler inserts or replaces the id's entry under a writers' mutex. processEvent finds
// the handler without any lock (every delivery of every component dispatches here, often from
// several delivery threads at once) and calls it, so a handler may register further handlers.
// Whatever the handler raises reaches the caller of processEvent.
//
// The table is open addressing over a power of two. A slot is written once with its id and
// then published by storing its handler's address (release); replacing a handler stores a new
// address. Growing builds a larger table and publishes it whole. Handlers and outgrown tables
// stay until the component goes, so a reader never meets freed memory; both are bounded by the
// registrations made (outgrown tables together are smaller than the current one).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/event/event.h"

namespace kiv {

template <typename Owner>
class ProcessEvent {
  public:
    using Handler = void (Owner::*)(const EventPtr& event);
    // What processEvent answers for an id without a handler.
    static constexpr int32_t kNoHandler = -10000;

    void registerHandler(int32_t eventId, Handler handler) {
        std::lock_guard<std::mutex> guard(writeMutex_);
        const Handler* kept = &handlers_.emplace_back(handler);
        Table* table = current_.load(std::memory_order_relaxed);
        if (table != nullptr) {
            Slot& slot = table->slotOf(eventId);
            if (slot.handler.load(std::memory_order_relaxed) != nullptr) {
                slot.handler.store(kept, std::memory_order_release);
                return;
            }
        }
        if (table == nullptr || (table->used + 1) * 2 > table->size()) table = grow();
        table->fill(table->slotOf(eventId), eventId, kept);
    }

    // 0 after the handler of the event's id ran; kNoHandler when the id has none.
    int32_t processEvent(const EventPtr& event) {
        const Handler* handler = findHandler(event->getEName());
        if (handler == nullptr) return kNoHandler;
        (static_cast<Owner*>(this)->**handler)(event);
        return 0;
    }

    bool hasHandler(int32_t eventId) const { return findHandler(eventId) != nullptr; }

  protected:
    ProcessEvent() = default;
    ~ProcessEvent() = default;

  private:
    struct Slot {
        std::atomic<int32_t> eventId{0};
        std::atomic<const Handler*> handler{nullptr};  // null: free
    };
    struct Table {
        // `size` a power of two.
        explicit Table(size_t size)
            : mask(size - 1), shift(64 - static_cast<unsigned>(__builtin_ctzll(size))), slots(new Slot[size]) {}
        size_t size() const noexcept { return mask + 1; }
        // The product's top bits: ids in runs spread over the whole table.
        size_t home(int32_t eventId) const noexcept {
            return static_cast<size_t>(uint64_t{static_cast<uint32_t>(eventId)} * 0x9E3779B97F4A7C15ull >> shift);
        }
        // The slot holding the id, or the free slot ending its probe (the table is never full).
        Slot& slotOf(int32_t eventId) const noexcept {
            for (size_t i = home(eventId);; i = (i + 1) & mask) {
                Slot& slot = slots[i];
                const Handler* handler = slot.handler.load(std::memory_order_acquire);
                if (handler == nullptr || slot.eventId.load(std::memory_order_relaxed) == eventId) return slot;
            }
        }
        // The id is written before the handler's address that publishes the slot.
        void fill(Slot& slot, int32_t eventId, const Handler* handler) noexcept {
            slot.eventId.store(eventId, std::memory_order_relaxed);
            slot.handler.store(handler, std::memory_order_release);
            ++used;
        }
        const size_t mask;
        const unsigned shift;
        const std::unique_ptr<Slot[]> slots;
        size_t used = 0;  // writers only
    };

    const Handler* findHandler(int32_t eventId) const noexcept {
        const Table* table = current_.load(std::memory_order_acquire);
        if (table == nullptr) return nullptr;
        return table->slotOf(eventId).handler.load(std::memory_order_acquire);
    }

    // Under writeMutex_: the next table, holding every entry of the current one, published.
    Table* grow() {
        const Table* old = current_.load(std::memory_order_relaxed);
        auto next = std::make_unique<Table>(old == nullptr ? kFirstSize : old->size() * 2);
        if (old != nullptr) {
            for (size_t i = 0; i < old->size(); ++i) {
                const Slot& slot = old->slots[i];
                const Handler* handler = slot.handler.load(std::memory_order_relaxed);
                if (handler == nullptr) continue;
                const int32_t eventId = slot.eventId.load(std::memory_order_relaxed);
                next->fill(next->slotOf(eventId), eventId, handler);
            }
        }
        Table* published = tables_.emplace_back(std::move(next)).get();
        current_.store(published, std::memory_order_release);
        return published;
    }

    static constexpr size_t kFirstSize = 16;

    std::atomic<Table*> current_{nullptr};
    std::mutex writeMutex_;
    std::deque<Handler> handlers_;               // every handler registered; addresses stable
    std::vector<std::unique_ptr<Table>> tables_;  // the current table and those it outgrew
};

}  // namespace kiv
