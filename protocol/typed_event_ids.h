#pragma once
// Every id of protocol/events.def that has an event type (named or not), in the table's order.
//
//   for (int32_t id : algo::kTypedEventIds) kiv::EventFactory::getInstance()->createObject(id);

#include <cstdint>

namespace algo {

inline constexpr int32_t kTypedEventIds[] = {
#define ALGO_EVENT(id, NAME, Payload, base) id,
#define ALGO_EVENT_UNNAMED(id, Payload, base) id,
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
};

}  // namespace algo
