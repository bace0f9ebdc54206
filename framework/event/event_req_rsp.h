#pragma once
// Request and response events. The request base (id 4) carries kiv::EVReq, the response base
// (id 5) kiv::EVRsp; application requests and responses are event types built on them, whose
// tag 2 then holds the base's own encoding.

#include <cstdint>
#include <string>

#include "framework/event/ev_payloads.h"
#include "framework/event/event_ids.h"
#include "framework/event/event_inherit.h"

namespace kiv {

using EventReqBase = EventInheritImp<EVReq, Event, EN_REQ>;
using EventRspBase = EventInheritImp<EVRsp, Event, EN_RSP>;

// The text of a result code (the error-text registry's message); start-up installs it. Without
// it a response's msg stays empty.
using ResultTextFn = std::string (*)(int code);
void setResultTextHook(ResultTextFn hook) noexcept;
std::string resultText(int32_t code);

// The event of the id from the factory with the tag and user set when they are not empty; a
// null handle for an unknown id when both are empty, the null-handle exception otherwise.
EventPtr createEvent(int32_t id, const std::string& tag, const std::string& userId);

// A request of the id whose requestId is the given one, or a fresh identifier + "V".
EventPtr createReqEvent(int32_t id, const std::string& tag, const std::string& userId,
                        const std::string& requestId);

// A response of the id to the request: the request's tag, user, client id (with its mark),
// resource, seqId and requestId, the code and its text. Nothing else is copied (no "SERVANT").
EventPtr createRspEvent(int32_t id, const EventPtr& request, int32_t code);
// The same, then userId becomes the given text, even an empty one.
EventPtr createRspEvent(int32_t id, const EventPtr& request, const std::string& userId,
                        int32_t code);

}  // namespace kiv
