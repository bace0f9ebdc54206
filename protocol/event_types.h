#pragma once
// The application's event types, made from protocol/events.def: EventOf<id> is the event type
// of a catalogued id (payload struct joined to its base under the id).
//
//   algo::EventOf<algo::EN_ACCOUNT>            // kiv::EventInheritImp<algo::Account, kiv::Event, 100>
//
// Including this header pulls in every payload struct; code that only needs ids and names
// includes protocol/event_ids.h.

#include <cstdint>

#include "framework/event/ev_payloads.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_req_rsp.h"
#include "protocol/backtest_param.h"
#include "protocol/backtest_result.h"
#include "protocol/bar.h"
#include "protocol/datafield.h"
#include "protocol/event_ids.h"
#include "protocol/instruction.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"
#include "protocol/runlog.h"
#include "protocol/settle.h"
#include "protocol/strategy_conf.h"
#include "protocol/strategy_state.h"
#include "protocol/trade_account.h"
#include "protocol/trade_gateway.h"
#include "protocol/user.h"

namespace kiv {
class EventFactory;
}  // namespace kiv

namespace algo {

template <int32_t ID>
struct EventType;  // defined for catalogued ids with a type only

template <int32_t ID>
using EventOf = typename EventType<ID>::type;

// The base column of the table. A type that stands on another event type names that type.
#define ALGO_EVENT_BASE_event ::kiv::Event
#define ALGO_EVENT_BASE_request ::kiv::EventReqBase
#define ALGO_EVENT_BASE_response ::kiv::EventRspBase
#define ALGO_EVENT_BASE_EN_QUOTE ::algo::EventOf<::algo::EN_QUOTE>

#define ALGO_EVENT_TYPE(id, Payload, base)                                          \
    template <>                                                                     \
    struct EventType<id> {                                                          \
        using type = ::kiv::EventInheritImp<Payload, ALGO_EVENT_BASE_##base, id>;   \
    };
#define ALGO_EVENT(id, NAME, Payload, base) ALGO_EVENT_TYPE(id, Payload, base)
#define ALGO_EVENT_UNNAMED(id, Payload, base) ALGO_EVENT_TYPE(id, Payload, base)
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
#undef ALGO_EVENT_TYPE

// Registers every catalogued type with the event factory and installs who may send each into
// a session server's intake (protocol/event_senders.h); start-up calls it before any event is
// created. Calling it again changes nothing.
void registerCatalogueEvents();

// Registers the types of one share of the catalogue's rows (generated from events.def).
template <int Shard>
void registerEventTypeShard(kiv::EventFactory* factory);

}  // namespace algo

// Every catalogued type is compiled once, in the protocol library (event_types_<n>.cpp); code
// that uses one links to it instead of compiling its functions again.
#define ALGO_EVENT_EXTERN(id, Payload, base) \
    extern template class ::kiv::EventInheritImp<Payload, ALGO_EVENT_BASE_##base, id>;
#define ALGO_EVENT(id, NAME, Payload, base) ALGO_EVENT_EXTERN(id, Payload, base)
#define ALGO_EVENT_UNNAMED(id, Payload, base) ALGO_EVENT_EXTERN(id, Payload, base)
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
#undef ALGO_EVENT_EXTERN
