/*
 * Frames an event's encoding for another process, and turns received event bytes back into a
 * header or a whole event. Both readers catch every exception and answer with a logged line and an
 * error value, whereas makeRemoteEventBuffer lets exceptions reach its caller.
 */
#include "framework/event/remote_async_event_builder.h"

#include <cstdint>
#include <exception>
#include <ostream>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_log.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

constexpr const char* kSeqIdPrefix = "S_";

}  // namespace

std::string RemoteAsyncEventBuilder::makeRemoteEventBuffer(const EventPtr& event) {
    event->enableContext();
    const std::vector<char> body = event->encode();
    const uint32_t length = static_cast<uint32_t>(body.size() + 4);
    std::string frame;
    frame.reserve(length);
    // The length goes out high byte first: a 300-byte body gives 304, sent as 00 00 01 30 in
    // hexadecimal.
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame.append(body.data(), body.size());
    return frame;
}

int32_t RemoteAsyncEventBuilder::requestIdOfSeqId(const std::string& seqId) {
    const size_t prefix = std::char_traits<char>::length(kSeqIdPrefix);
    // "S_" with nothing after it counts as a push too, while "S_42" gives 42.
    if (seqId.size() <= prefix || seqId.compare(0, prefix, kSeqIdPrefix) != 0) return 0;
    return RZ_Util::fromString<int>(seqId.substr(prefix));
}

int RemoteAsyncEventBuilder::extractEventFromBuffer(const char* data, size_t length,
                                                    Event& event) {
    try {
        ZelInputStream is(data, length);
        std::vector<char> header;
        if (!is.read(header, 0, false)) return -100;
        // The qualified call bypasses virtual dispatch, so a derived event reads only the base
        // header here and leaves its payload alone.
        event.Event::decode(header.data(), header.size());
        return 0;
    } catch (...) {
        const std::string text = exceptionLine(std::current_exception());
        const EventLogSite site =
            KIV_EVENT_SITE("kiv::RemoteAsyncEventBuilder::extractEventFromBuffer");
        writeEventLibraryError(site, text);
        KIV_FLOG(kLogError) << text << std::endl;
        return -1;
    }
}

EventPtr RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(const char* data, size_t length) {
    try {
        ZelInputStream is(data, length);
        int32_t id = 1;
        // The id under tag 1 is read first because it selects the concrete type, whose decode then
        // reads the same bytes again from the start.
        is.read(id, 1, true);
        EventPtr event = createEvent(id, std::string(), std::string());
        event->decode(data, length);  // null-handle exception for an unregistered id
        return event;
    } catch (...) {
        writeEventLibraryError(
            KIV_EVENT_SITE("kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer"),
            exceptionLine(std::current_exception()));
        return EventPtr();
    }
}

}  // namespace kiv
