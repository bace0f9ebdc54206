#pragma once
// The frame in which an event crosses to another process:
//
//   offset 0  4 bytes  length of the whole frame, these 4 bytes included (unsigned, big-endian);
//                      4 to 104857600, so one frame never makes a receiver allocate more
//   offset 4  n bytes  the event's encoding, with its header as context when it has one
//
// A reply names the call it answers by its header's seqId "S_<request id>" (decimal, or "0x"
// hexadecimal); any other seqId, and an event without a header, is a push (request id 0), so an
// application event that carries a seqId of its own never completes an unrelated call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/event/event.h"

namespace kiv {

class RZ_NetWorkBuffer;
struct BasePacket;

class RemoteAsyncEventBuilder {
  public:
    static constexpr uint32_t kMinFrameLength = 4;
    static constexpr uint32_t kMaxFrameLength = 104857600;

    // Arms the event's context, encodes it and frames the bytes. The null-handle exception
    // for an empty handle.
    static std::string makeRemoteEventBuffer(const EventPtr& event);

    // The response parser of the event servant's connections (defined with the RPC client):
    // one frame into the packet's body and request id. PACKET_INCOMPLETE consumes nothing; a
    // length outside 4..104857600 raises RZ_Exception, an unreadable header gives
    // PACKET_INVALID with a "packet err:" line, both leaving the buffer as it was.
    static int eventRpcResponse(RZ_NetWorkBuffer& in, BasePacket& response);

    // Fills the event's header from tag 0 of the event bytes: 0 read, -100 no tag 0, -1 failed
    // (logged).
    static int extractEventFromBuffer(const char* data, size_t length, Event& event);

    // The event of the encoded id, fully decoded; an empty handle (logged) when the id is not
    // registered or the bytes do not decode.
    static EventPtr makeRemoteEventFromBuffer(const char* data, size_t length);

    // The request id a seqId stands for: "S_" + a number, else 0.
    static int32_t requestIdOfSeqId(const std::string& seqId);
};

}  // namespace kiv
