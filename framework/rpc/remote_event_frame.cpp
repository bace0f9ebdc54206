// The event servant's response parser: the RPC client's side of the event frame
// (framework/event/remote_async_event_builder.h).

#include <cstdint>
#include <string>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/event/event_log.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/net/rz_network_buffer.h"
#include "framework/rpc/base_packet.h"

namespace kiv {

// Cuts one response frame off the front of in. Nothing is consumed until the header has been
// decoded, so after PACKET_INCOMPLETE the call can be repeated once more bytes are there. On
// PACKET_INVALID the frame also stays in the buffer, though response.buffer has been overwritten.
int RemoteAsyncEventBuilder::eventRpcResponse(RZ_NetWorkBuffer& in, BasePacket& response) {
    if (in.length() < 4) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    const uint32_t length = in.peekUInt32();
    // Checked before waiting for the body, so that a bad length fails at once.
    if (length < kMinFrameLength || length > kMaxFrameLength) {
        throw RZ_Exception("packet length too long or too short,len:" + std::to_string(length));
    }
    if (in.length() < length) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;

    std::vector<char> frame;
    in.peek(length, frame);
    // The length counts its own 4 bytes: a frame of length 120 leaves 116 bytes here.
    response.buffer.assign(frame.begin() + 4, frame.end());
    Event header;
    const int result = extractEventFromBuffer(response.buffer.data(), response.buffer.size(), header);
    // Result -100 completes the frame just as 0 does.
    if (result != 0 && result != -100) {
        writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteAsyncEventBuilder::eventRpcResponse"),
                               "packet err:" + std::to_string(response.buffer.size()) +
                                   "|ret=" + std::to_string(result));
        return RZ_NetWorkBuffer::PACKET_INVALID;
    }
    response.requestId = requestIdOfSeqId(header.getSeqId());
    in.consume(length);
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

}  // namespace kiv
