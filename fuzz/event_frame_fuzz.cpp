// Arbitrary bytes as what an event servant's connection delivers: fed to the event frame parser
// in chunks whose sizes the first bytes choose, each complete frame rebuilt as an event over the
// framework and catalogue ids, then framed and rebuilt again. A length the parser refuses and a
// frame it finds invalid end the connection, as they do in the client; anything else that
// misbehaves is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/event/event_log.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/net/rz_network_buffer.h"
#include "framework/rpc/base_packet.h"
#include "protocol/event_types.h"

namespace {

void registerOnce() {
    static const bool registered = [] {
        kiv::setEventLogWriter(nullptr);  // every bad frame would only fill the logs
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        return true;
    }();
    (void)registered;
}

// The id at tag 1: the type the reader created.
int32_t typeIdOf(const std::vector<char>& body) {
    kiv::ZelInputStream is(body.data(), body.size());
    int32_t id = 1;
    is.read(id, 1, true);
    return id;
}

void rebuild(const std::vector<char>& body) {
    kiv::EventPtr event = kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(body.data(), body.size());
    if (!event) return;
    const int32_t id = event->getEName();
    const std::string frame = kiv::RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
    kiv::EventPtr again =
        kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(frame.data() + 4, frame.size() - 4);
    if (again && again->getEName() != id) std::abort();
    // A header may rename the event to another type, whose decode then need not accept the
    // first type's bytes; an event that kept its own id always comes back.
    if (!again && id == typeIdOf(body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    registerOnce();
    if (size < 1) return 0;
    const size_t chunk = 1 + bytes[0] % 64;
    const char* data = reinterpret_cast<const char*>(bytes) + 1;
    size_t left = size - 1;
    kiv::RZ_NetWorkBuffer in;
    while (left > 0) {
        const size_t piece = left < chunk ? left : chunk;
        in.addBuffer(data, piece);
        data += piece;
        left -= piece;
        for (;;) {
            const size_t before = in.length();
            kiv::BasePacket packet;
            int result = 0;
            try {
                result = kiv::RemoteAsyncEventBuilder::eventRpcResponse(in, packet);
            } catch (const kiv::RZ_Exception&) {
                if (in.length() != before) std::abort();  // nothing consumed on refusal
                return 0;
            }
            if (result == kiv::RZ_NetWorkBuffer::PACKET_INVALID) {
                if (in.length() != before) std::abort();
                return 0;
            }
            if (result != kiv::RZ_NetWorkBuffer::PACKET_COMPLETE) {
                if (in.length() != before) std::abort();
                break;
            }
            if (before - in.length() != packet.buffer.size() + 4) std::abort();
            rebuild(packet.buffer);
        }
    }
    return 0;
}
