#pragma once
// The framework's own event types (ids below 100): subscription, reconnection, attach,
// heartbeat, their batch forms, system commands and notices, statistics and load queries.
// The request and response bases (4, 5) are registered by the factory itself.
//
// Start-up calls kiv::registerFrameworkEvents() beside the catalogue's registration, before
// any event arrives from a peer; calling it again changes nothing.

#include "framework/event/ev_payloads.h"
#include "framework/event/event_ids.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/event_stat_manager.h"

// X(type name, id, payload struct, base event)
#define KIV_FRAMEWORK_EVENT_TYPES(X)                                                   \
    X(SubscribeEvent, EN_SUBSCRIBE, EVSubscribe, Event)                                \
    X(ReconnectEvent, EN_RECONNECT, EVEmpty, Event)                                    \
    X(HeartBeatEvent, EN_HEART_BEAT, EVHeartBeat, Event)                               \
    X(AttachEvent, EN_ATTACH, EVAttach, Event)                                         \
    X(SubscribeReqEvent, EN_SUBSCRIBE_REQ, EVSubscribe, EventReqBase)                  \
    X(SubscribeRspEvent, EN_SUBSCRIBE_RSP, EVSubscribe, EventRspBase)                  \
    X(AttachReqEvent, EN_ATTACH_REQ, EVAttach, EventReqBase)                           \
    X(AttachRspEvent, EN_ATTACH_RSP, EVAttach, EventRspBase)                           \
    X(HeartBeatReqEvent, EN_HEART_BEAT_REQ, EVHeartBeat, EventReqBase)                 \
    X(HeartBeatRspEvent, EN_HEART_BEAT_RSP, EVHeartBeat, EventRspBase)                 \
    X(SysCommandReqEvent, EN_SYS_COMMAND_REQ, EVSysCommandReq, EventReqBase)           \
    X(SysCommandRspEvent, EN_SYS_COMMAND_RSP, EVSysCommandRsp, EventRspBase)           \
    X(SystemReadyEvent, EN_SYSTEM_READY, EVSystem, Event)                              \
    X(SystemStatEvent, EN_SYSTEM_STAT, EVSystemStat, Event)                            \
    X(ClientCloseEvent, EN_CLIENT_CLOSE, EVEmpty, Event)                               \
    X(SubscribeBatReqEvent, EN_SUBSCRIBE_BAT_REQ, EVSubscribeBatReq, EventReqBase)     \
    X(SubscribeBatRspEvent, EN_SUBSCRIBE_BAT_RSP, EVSubscribeBatRsp, EventRspBase)     \
    X(AttachBatReqEvent, EN_ATTACH_BAT_REQ, EVAttachBatReq, EventReqBase)              \
    X(AttachBatRspEvent, EN_ATTACH_BAT_RSP, EVAttachBatRsp, EventRspBase)              \
    X(StatReqEvent, EN_STAT_REQ, EventStatReq, EventReqBase)                           \
    X(StatRspEvent, EN_STAT_RSP, EventStatRsp, EventRspBase)                           \
    X(AbstractReqEvent, EN_ABSTRACT_REQ, EventStatReq, EventReqBase)                   \
    X(AbstractRspEvent, EN_ABSTRACT_RSP, EventAbstract, EventRspBase)                  \
    X(EventLoadReqEvent, EN_EVENT_LOAD_REQ, EventLoadReq, EventReqBase)                \
    X(EventLoadRspEvent, EN_EVENT_LOAD_RSP, EventLoadRsp, EventRspBase)

namespace kiv {

#define KIV_FRAMEWORK_EVENT_ALIAS(type, id, payload, base) \
    using type = EventInheritImp<payload, base, id>;
KIV_FRAMEWORK_EVENT_TYPES(KIV_FRAMEWORK_EVENT_ALIAS)
#undef KIV_FRAMEWORK_EVENT_ALIAS

// Ids 2, 3, 6-15, 20-26 and 30-37 (34 and 35 are the statistics reporter's types). Idempotent.
void registerFrameworkEvents();

}  // namespace kiv
