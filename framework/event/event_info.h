#pragma once
// The event header: which event type an event is, whom it concerns and what travels with it.
// Only fields that differ from their defaults are written, so a default header encodes to
// nothing and eName 1 never appears on the wire.

#include <cstdint>
#include <map>
#include <string>

#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"
#include "framework/util/rz_json.h"

namespace kiv {

struct EventInfo : public ZelStructBase {
    int32_t eName = 1;  // event type id
    std::string tag;    // narrows subscriptions
    int32_t prior = 0;  // 1 is delivered before 0 on a delivery thread
    std::string userId;
    std::string resName;   // resource the event belongs to
    int64_t sendTime = 0;  // wall clock, milliseconds
    std::string seqId;     // matches a response to its request
    std::map<std::string, std::string> extendParam;

    EventInfo() {}  // user-provided: see the codec's note on value-initialisation
    ~EventInfo() override = default;
    EventInfo(const EventInfo&) = default;
    EventInfo& operator=(const EventInfo&) = default;

    std::string className() const override { return "kiv::EventInfo"; }

    void resetDefault();
    void readFrom(ZelInputStream& is);
    template <typename Writer>
    void writeTo(ZelOutputStream<Writer>& os) const;

    // All eight members, whatever their values.
    JsonValuePtr writeToJson() const;
    std::string writeToJsonString() const;
};

template <typename Writer>
void EventInfo::writeTo(ZelOutputStream<Writer>& os) const {
    os.savePrecision(precision);
    if (eName != 1) os.write(eName, 0);
    if (!tag.empty()) os.write(tag, 1);
    if (prior != 0) os.write(prior, 2);
    if (!userId.empty()) os.write(userId, 3);
    if (!resName.empty()) os.write(resName, 4);
    if (sendTime != 0) os.write(sendTime, 5);
    if (!seqId.empty()) os.write(seqId, 6);
    if (!extendParam.empty()) os.write(extendParam, 7);
    os.restorePrecision();
}

}  // namespace kiv
