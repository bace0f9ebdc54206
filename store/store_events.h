#pragma once
// The store's event type: the data-update notice, id 50, published on the "res-global" hub
// after a committed write when the store's notify_updates option is set.

#include <cstdint>

#include "framework/event/event.h"
#include "framework/event/event_inherit.h"
#include "store/store_records.h"

namespace tsb {

inline constexpr int32_t kDataUpdateEventId = 50;
inline constexpr const char* kDataUpdateEventName = "tsb.DataUpdateNtf";
inline constexpr const char* kDataUpdateHub = "res-global";

using DataUpdateEvent = kiv::EventInheritImp<DataUpdateNtf, kiv::Event, kDataUpdateEventId>;

// Registers the store's event types with the event factory; start-up calls it once, before any
// store publishes (nothing here relies on a static initialiser).
void registerStoreEvents();

}  // namespace tsb
