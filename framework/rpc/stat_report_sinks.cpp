/*
 * Turns batches of statistics into encoded argument bytes and sends each batch as a one-way call
 * through a servant proxy. Small wire wrappers refer to the plain statistics values and write
 * their fields under fixed tags; the encode functions arrange these wrappers into a map or list in
 * an output stream and copy the bytes out. The report methods encode on the calling thread and
 * then pass the bytes to one shared send helper, which sets the time-out for that call. No reply
 * is awaited, so a report returns nothing about its delivery.
 */
#include "framework/rpc/stat_report_sinks.h"

#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"

namespace kiv {

namespace {

// Wire forms of the statistics structs (the structs themselves stay plain values).
struct HeadWire : ZelStructBase {
    // Refers to the caller's value without copying it, so a wrapper must not outlive that value.
    // Here each wrapper is a temporary that lives for a single os.write call.
    const StatMicMsgHead& v;
    explicit HeadWire(const StatMicMsgHead& value) : v(value) {}
    std::string className() const override { return StatMicMsgHead::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(v.callerName, 0);
        os.write(v.calleeName, 1);
        os.write(v.interfaceName, 2);
        os.write(v.callerIp, 3);
        os.write(v.calleeIp, 4);
        os.write(v.calleePort, 5);
        os.write(v.returnValue, 6);
        // An empty string from here on is left out altogether, while the other fields keep their
        // tags: with just calleeSetArea filled, tag 6 is followed by tag 8. A reader must
        // therefore treat tags 7 to 10 as optional.
        if (!v.calleeSetName.empty()) os.write(v.calleeSetName, 7);
        if (!v.calleeSetArea.empty()) os.write(v.calleeSetArea, 8);
        if (!v.calleeSetId.empty()) os.write(v.calleeSetId, 9);
        if (!v.extra.empty()) os.write(v.extra, 10);
    }
};

// Unlike the head, the body writes all its fields, so zero counts are sent too.
struct BodyWire : ZelStructBase {
    const StatMicMsgBody& v;
    explicit BodyWire(const StatMicMsgBody& value) : v(value) {}
    std::string className() const override { return StatMicMsgBody::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(v.successCount, 0);
        os.write(v.timeoutCount, 1);
        os.write(v.exceptionCount, 2);
        os.write(v.timeBuckets, 3);
        os.write(v.totalTime, 4);
        os.write(v.maxTime, 5);
        os.write(v.minTime, 6);
    }
};

struct SampleWire : ZelStructBase {
    const StatSampleMsg& v;
    explicit SampleWire(const StatSampleMsg& value) : v(value) {}
    std::string className() const override { return StatSampleMsg::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(v.text0, 0);
        os.write(v.text1, 1);
        os.write(v.text2, 2);
        os.write(v.text3, 3);
        os.write(v.text4, 4);
        os.write(v.text5, 5);
        os.write(v.value6, 6);
        os.write(v.value7, 7);
        os.write(v.value8, 8);
    }
};

struct PropHeadWire : ZelStructBase {
    const StatPropMsgHead& v;
    explicit PropHeadWire(const StatPropMsgHead& value) : v(value) {}
    std::string className() const override { return StatPropMsgHead::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(v.moduleName, 0);
        os.write(v.ip, 1);
        os.write(v.propertyName, 2);
        // The three set fields are optional in the same way as in HeadWire, here at tags 3 to 5.
        if (!v.setName.empty()) os.write(v.setName, 3);
        if (!v.setArea.empty()) os.write(v.setArea, 4);
        if (!v.setId.empty()) os.write(v.setId, 5);
    }
};

struct PropInfoWire : ZelStructBase {
    const StatPropInfo& v;
    explicit PropInfoWire(const StatPropInfo& value) : v(value) {}
    std::string className() const override { return StatPropInfo::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(v.policy, 0);
        os.write(v.value, 1);
    }
};

struct PropBodyWire : ZelStructBase {
    const StatPropMsgBody& v;
    explicit PropBodyWire(const StatPropMsgBody& value) : v(value) {}
    std::string className() const override { return StatPropMsgBody::className(); }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        // The list is written by hand because its elements need the PropInfoWire wrapper. Two
        // infos give a List head at tag 0, the count 2 at tag 0, then two structs, each at tag 0.
        os.writeHead(ZelHeadType::List, 0);
        os.write(static_cast<int32_t>(v.propertyInfos.size()), 0);
        for (const StatPropInfo& info : v.propertyInfos) os.write(PropInfoWire(info), 0);
    }
};

// Writes a map whose keys and values are plain structs by wrapping each of them on the way out. A
// map with one entry gives a Map head at the given tag, the count 1 at tag 0, the key at tag 0 and
// the value at tag 1. The count must precede the entries and match their number.
template <typename KeyWire, typename ValueWire, typename Map>
void writeStructMap(ZelOutputStream<BufferWriterVector>& os, const Map& map, uint8_t tag) {
    os.writeHead(ZelHeadType::Map, tag);
    os.write(static_cast<int32_t>(map.size()), 0);
    for (const auto& [key, value] : map) {
        os.write(KeyWire(key), 0);
        os.write(ValueWire(value), 1);
    }
}

std::vector<char> finish(ZelOutputStream<BufferWriterVector>& os) { return os.copyBuffer(); }

// Takes the body by value because invokeAsyncMove wants a vector it may modify.
void sendOneWay(ServantProxy* proxy, const char* operation, std::vector<char> body,
                int32_t timeoutMs) {
    // The time-out applies to the calling thread's next call, so it is chained directly to that
    // call; another call in between would use it up. The empty callback is what makes the call
    // one-way.
    proxy->timeout(timeoutMs)->invokeAsyncMove(0, operation, body, ServantProxyCallbackPtr());
}

}  // namespace

std::vector<char> StatFProxy::encodeMicMsg(const StatMicMsg& batch, bool fromClient) {
    ZelOutputStream<BufferWriterVector> os;
    writeStructMap<HeadWire, BodyWire>(os, batch, 1);
    os.write(fromClient, 2);
    return finish(os);
}

// Writes the sample list by hand in the layout PropBodyWire uses, but under argument tag 1. An
// empty batch still yields a List head and a count of 0.
std::vector<char> StatFProxy::encodeSampleMsg(const std::vector<StatSampleMsg>& batch) {
    ZelOutputStream<BufferWriterVector> os;
    os.writeHead(ZelHeadType::List, 1);
    os.write(static_cast<int32_t>(batch.size()), 0);
    for (const StatSampleMsg& sample : batch) os.write(SampleWire(sample), 0);
    return finish(os);
}

std::vector<char> PropertyFProxy::encodePropMsg(const StatPropMsg& batch) {
    ZelOutputStream<BufferWriterVector> os;
    writeStructMap<PropHeadWire, PropBodyWire>(os, batch, 1);
    return finish(os);
}

// The batch is encoded into a buffer of its own before the call is made, so the caller may change
// or drop it once this returns.
void StatFProxy::reportMicMsgAsync(const StatMicMsg& batch, bool fromClient, int32_t timeoutMs) {
    sendOneWay(proxy_, "reportMicMsg", encodeMicMsg(batch, fromClient), timeoutMs);
}

void StatFProxy::reportSampleMsgAsync(const std::vector<StatSampleMsg>& batch, int32_t timeoutMs) {
    sendOneWay(proxy_, "reportSampleMsg", encodeSampleMsg(batch), timeoutMs);
}

void PropertyFProxy::reportPropMsgAsync(const StatPropMsg& batch, int32_t timeoutMs) {
    sendOneWay(proxy_, "reportPropMsg", encodePropMsg(batch), timeoutMs);
}

}  // namespace kiv
