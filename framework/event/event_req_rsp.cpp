/*
 * Creates events by id through the factory and fills their request or response envelopes. A
 * response takes its routing and matching fields from the request it answers, and setRsp can
 * overwrite its result later. Result texts come from a process-wide hook that may be replaced
 * while other threads read it.
 */
#include "framework/event/event_req_rsp.h"

#include <atomic>

#include "framework/event/event_factory.h"
#include "framework/event/id_gen.h"

namespace kiv {

namespace {

std::atomic<ResultTextFn> resultTextHook{nullptr};

// Turns a null handle, such as the factory's answer to an unknown id, into an exception before a
// reference is formed from it.
Event& dereference(const EventPtr& event) {
    if (!event) EventPtr::throwNullHandle();
    return *event;
}

}  // namespace

void setResultTextHook(ResultTextFn hook) noexcept {
    resultTextHook.store(hook, std::memory_order_release);
}

std::string resultText(int32_t code) {
    ResultTextFn hook = resultTextHook.load(std::memory_order_acquire);
    return hook == nullptr ? std::string() : hook(code);
}

void Event::setRsp(int32_t code, const std::string& text) {
    // The reference form of the cast throws std::bad_cast when the event carries no response
    // envelope, before anything is changed.
    EVRsp& envelope = dynamic_cast<EVRsp&>(*this);
    envelope.ret = code;
    envelope.msg = text.empty() ? resultText(code) : text;
}

bool Event::isReqOrRsp() const {
    // Event and the envelope are separate bases of the concrete type, so reaching one from the
    // other takes a dynamic_cast across the object.
    return dynamic_cast<const EVRsp*>(this) != nullptr ||
           dynamic_cast<const EVReq*>(this) != nullptr;
}

EventPtr createEvent(int32_t id, const std::string& tag, const std::string& userId) {
    EventPtr event = EventFactory::getInstance()->createObject(id);
    if (!tag.empty()) event->setTag(tag);
    if (!userId.empty()) event->setUserId(userId);
    return event;
}

EventPtr createReqEvent(int32_t id, const std::string& tag, const std::string& userId,
                        const std::string& requestId) {
    EventPtr event = createEvent(id, tag, userId);
    EVReq& envelope = dereference(event).getObject<EVReq>();
    envelope.requestId = requestId.empty() ? IdGen::getInstance()->nextId("V") : requestId;
    return event;
}

EventPtr createRspEvent(int32_t id, const EventPtr& request, int32_t code) {
    const Event& req = dereference(request);
    const EVReq& reqEnvelope = req.getObject<EVReq>();
    EventPtr response = createEvent(id, req.getTag(), req.getUserId());
    Event& rsp = dereference(response);
    EVRsp& rspEnvelope = rsp.getObject<EVRsp>();
    rsp.copyClientId(req);
    rsp.setResName(req.getResName());
    rsp.setSeqId(req.getSeqId());
    rspEnvelope.requestId = reqEnvelope.requestId;
    rspEnvelope.ret = code;
    rspEnvelope.msg = resultText(code);
    return response;
}

EventPtr createRspEvent(int32_t id, const EventPtr& request, const std::string& userId,
                        int32_t code) {
    EventPtr response = createRspEvent(id, request, code);
    // The response needs no null test here, as the inner call has already dereferenced it.
    response->setUserId(userId);
    return response;
}

}  // namespace kiv
