#pragma once
// Who may send each catalogued event type into a session server's intake, from
// protocol/event_senders.def. registerCatalogueEvents installs it as the intake's table
// (kiv::installEventSenders).
//
//   algo::catalogueSenderOf(algo::EN_QUOTE)          // kiv::EventSender::platform
//   algo::catalogueSenderOf(algo::EN_ORDER_NEW_REQ)  // kiv::EventSender::anySession
//
// An id without a row (a name without a type, an id outside the catalogue) answers platform.
// Pure; any thread.

#include <cstdint>

#include "framework/event/session_senders.h"

namespace algo {

kiv::EventSender catalogueSenderOf(int32_t eventId) noexcept;

}  // namespace algo
