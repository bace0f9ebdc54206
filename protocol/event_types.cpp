#include "protocol/event_types.h"

#include "framework/event/event_factory.h"

namespace algo {

void registerCatalogueEvents() {
    kiv::EventFactory* factory = kiv::EventFactory::getInstance();
#define ALGO_EVENT_REGISTER(id) factory->registerObject(id, &EventOf<id>::create);
#define ALGO_EVENT(id, NAME, Payload, base) ALGO_EVENT_REGISTER(id)
#define ALGO_EVENT_UNNAMED(id, Payload, base) ALGO_EVENT_REGISTER(id)
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
#undef ALGO_EVENT_REGISTER
}

}  // namespace algo
