#include "protocol/event_senders.h"

#include <cstddef>
#include <iterator>

#include "protocol/event_ids.h"

namespace algo {

namespace {

constexpr int32_t kTypedIds[] = {
#define ALGO_EVENT(id, NAME, Payload, base) id,
#define ALGO_EVENT_UNNAMED(id, Payload, base) id,
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
};

constexpr int32_t kSenderIds[] = {
#define ALGO_SENDER(NAME, who) NAME,
#define ALGO_SENDER_UNNAMED(id, who) id,
#include "protocol/event_senders.def"
#undef ALGO_SENDER
#undef ALGO_SENDER_UNNAMED
};

constexpr bool sameRows() {
    if (std::size(kTypedIds) != std::size(kSenderIds)) return false;
    for (size_t i = 0; i < std::size(kTypedIds); ++i) {
        if (kTypedIds[i] != kSenderIds[i]) return false;
    }
    return true;
}
static_assert(sameRows(), "protocol/event_senders.def needs one row per typed row of protocol/events.def, in order");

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
