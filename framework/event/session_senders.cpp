/*
 * Answers who may send an event id from a fixed switch for ids 0 to 99 and a replaceable table
 * otherwise.
 */
#include "framework/event/session_senders.h"

#include <atomic>

#include "framework/event/event_ids.h"

namespace kiv {

namespace {

std::atomic<EventSenderTable> installedTable{nullptr};

constexpr int32_t kFirstApplicationId = 100;

EventSender frameworkSenderOf(int32_t eventId) noexcept {
    switch (eventId) {
        case EN_SUBSCRIBE:
        case EN_HEART_BEAT:
        case EN_ATTACH:
        case EN_SUBSCRIBE_BAT_REQ:
        case EN_ATTACH_BAT_REQ:
            return EventSender::anySession;
        default:
            return EventSender::platform;
    }
}

}  // namespace

void installEventSenders(EventSenderTable table) noexcept {
    installedTable.store(table, std::memory_order_release);
}

EventSender senderOf(int32_t eventId) noexcept {
    // Negative ids fall through to the installed table as well.
    if (eventId >= 0 && eventId < kFirstApplicationId) return frameworkSenderOf(eventId);
    // Loaded once into a local, so a concurrent removal cannot make the pointer null between test
    // and call.
    const EventSenderTable table = installedTable.load(std::memory_order_acquire);
    return table == nullptr ? EventSender::platform : table(eventId);
}

}  // namespace kiv
