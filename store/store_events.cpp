/*
 * Enters the data-update event type, id 50, in the event factory.
 */
#include "store/store_events.h"

#include "framework/event/event_factory.h"

namespace tsb {

void registerStoreEvents() { kiv::registerEventTypes<DataUpdateEvent>(); }

}  // namespace tsb
