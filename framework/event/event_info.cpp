/*
 * Fills an event header from its codec fields and renders it as JSON. Reading starts from the
 * defaults because the encoder leaves out fields that hold them, so the values in resetDefault
 * must stay equal to those writeTo tests against.
 */
#include "framework/event/event_info.h"

namespace kiv {

void EventInfo::resetDefault() {
    eName = 1;
    tag.clear();
    prior = 0;
    userId.clear();
    resName.clear();
    sendTime = 0;
    seqId.clear();
    extendParam.clear();
}

void EventInfo::readFrom(ZelInputStream& is) {
    // Without the reset a reused object would keep old values for absent fields: a header with
    // prior 1 that reads bytes without tag 2 must end at prior 0.
    resetDefault();
    is.savePrecision();
    is.read(eName, 0, false);
    is.read(tag, 1, false);
    is.read(prior, 2, false);
    is.read(userId, 3, false);
    is.read(resName, 4, false);
    is.read(sendTime, 5, false);
    is.read(seqId, 6, false);
    is.read(extendParam, 7, false);
    // Taken before restorePrecision puts the stream's earlier value back; writeTo hands it to the
    // output stream.
    precision = is.precision;
    is.restorePrecision();
}

JsonValuePtr EventInfo::writeToJson() const {
    RZ_AutoPtr<JsonValueObj> params = new JsonValueObj;
    for (const auto& [key, value] : extendParam) params->value[key] = new JsonValueString(value);

    RZ_AutoPtr<JsonValueObj> object = new JsonValueObj;
    object->value["eName"] = new JsonValueNum(eName);
    object->value["tag"] = new JsonValueString(tag);
    object->value["prior"] = new JsonValueNum(prior);
    object->value["userId"] = new JsonValueString(userId);
    object->value["resName"] = new JsonValueString(resName);
    object->value["sendTime"] = new JsonValueNum(static_cast<long long>(sendTime));
    object->value["seqId"] = new JsonValueString(seqId);
    object->value["extendParam"] = params;
    return object;
}

std::string EventInfo::writeToJsonString() const {
    return RZ_Json::toText(writeToJson());
}

}  // namespace kiv
