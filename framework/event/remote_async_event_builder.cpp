#include "framework/event/remote_async_event_builder.h"

#include <cstdint>
#include <vector>

namespace kiv {

std::string RemoteAsyncEventBuilder::makeRemoteEventBuffer(const EventPtr& event) {
    event->enableContext();
    const std::vector<char> body = event->encode();
    const uint32_t length = static_cast<uint32_t>(body.size() + 4);
    std::string frame;
    frame.reserve(length);
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame.append(body.data(), body.size());
    return frame;
}

}  // namespace kiv
