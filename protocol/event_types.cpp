/*
 * Registers the catalogued event types with the factory, one shard after another, and then hands
 * catalogueSenderOf to installEventSenders.
 */
#include "protocol/event_types.h"

#include <utility>

#include "framework/event/event_factory.h"
#include "framework/event/session_senders.h"
#include "protocol/event_senders.h"

namespace algo {

namespace {

// The comma fold calls the shards in ascending order, 0 first.
template <int... Shards>
void registerEveryShard(kiv::EventFactory* factory, std::integer_sequence<int, Shards...>) {
    (registerEventTypeShard<Shards>(factory), ...);
}

}  // namespace

void registerCatalogueEvents() {
    registerEveryShard(kiv::EventFactory::getInstance(),
                       std::make_integer_sequence<int, ALGO_EVENT_TYPE_SHARDS>());
    kiv::installEventSenders(&catalogueSenderOf);
}

}  // namespace algo
