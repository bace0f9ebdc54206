#pragma once
// The frame in which an event crosses to another process:
//
//   offset 0  4 bytes  length of the whole frame, these 4 bytes included (unsigned, big-endian)
//   offset 4  n bytes  the event's encoding, with its header as context when it has one

#include <string>

#include "framework/event/event.h"

namespace kiv {

class RemoteAsyncEventBuilder {
  public:
    // Arms the event's context, encodes it and frames the bytes. The null-handle exception
    // for an empty handle.
    static std::string makeRemoteEventBuffer(const EventPtr& event);
};

}  // namespace kiv
