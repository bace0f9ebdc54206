/*
 * Maps an event id to the kind of sender allowed to send it, through a switch generated from the
 * sender list. A compile-time check compares that list with the typed event ids, so a row added to
 * only one of them stops the build.
 */
#include "protocol/event_senders.h"

#include <cstddef>
#include <iterator>

#include "protocol/event_ids.h"
#include "protocol/typed_event_ids.h"

namespace algo {

namespace {

constexpr int32_t kSenderIds[] = {
#define ALGO_SENDER(NAME, who) NAME,
#define ALGO_SENDER_UNNAMED(id, who) id,
#include "protocol/event_senders.def"
#undef ALGO_SENDER
#undef ALGO_SENDER_UNNAMED
};

constexpr bool sameRows() {
    // Comparing sizes first keeps the loop within both arrays. Order counts too: ids 100, 101
    // against 101, 100 fail at index 0.
    if (std::size(kTypedEventIds) != std::size(kSenderIds)) return false;
    for (size_t i = 0; i < std::size(kTypedEventIds); ++i) {
        if (kTypedEventIds[i] != kSenderIds[i]) return false;
    }
    return true;
}
static_assert(sameRows(), "protocol/event_senders.def needs one row per typed row of protocol/events.def, in order");

// The row's `who` word is pasted after "k", so `any` becomes kany; a new word needs a constant
// here.
constexpr kiv::EventSender kany = kiv::EventSender::anySession;
constexpr kiv::EventSender kplatform = kiv::EventSender::platform;

}  // namespace

kiv::EventSender catalogueSenderOf(int32_t eventId) noexcept {
    switch (eventId) {
#define ALGO_SENDER(NAME, who) \
    case NAME:                 \
        return k##who;
#define ALGO_SENDER_UNNAMED(id, who) \
    case id:                         \
        return k##who;
#include "protocol/event_senders.def"
#undef ALGO_SENDER
#undef ALGO_SENDER_UNNAMED
        default:
            return kiv::EventSender::platform;
    }
}

}  // namespace algo
