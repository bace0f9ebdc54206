// HTTP responses from arbitrary bytes: decoded in one piece and incrementally in arbitrary
// chunks (then the end of the stream), the two must agree; every failure is an HTTP exception.
// The same bytes then go through the envelope parser of the RPC client as a connection would
// see them: answers one at a time, no decoding state left behind a complete one, failures
// only as HTTP or codec exceptions.
//
// Input: byte 0 seeds the chunk sizes; the rest is the response.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/net/rz_network_buffer.h"
#include "framework/codec/zel_exception.h"
#include "framework/rpc/base_packet.h"
#include "framework/rpc/rz_http.h"

namespace {

using kiv::RZ_HttpResponse;
using kiv::RZ_NetWorkBuffer;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    bool failed = false;
    bool complete = false;
    int status = 0;
    std::string content;
};

// Runs one way of decoding; a failure must be an HTTP exception.
template <typename Decode>
Outcome decodeWith(Decode decode) {
    Outcome out;
    RZ_HttpResponse response;
    try {
        out.complete = decode(response);
    } catch (const kiv::RZ_Http_Exception&) {
        out.failed = true;
        return out;
    }
    out.status = response.getStatus();
    out.content = response.getContent();
    return out;
}

Outcome oneShot(const std::string& bytes) {
    return decodeWith([&](RZ_HttpResponse& response) { return response.decode(bytes); });
}

Outcome incremental(const std::string& bytes, uint8_t seed) {
    return decodeWith([&](RZ_HttpResponse& response) {
        RZ_NetWorkBuffer buffer;
        uint32_t state = seed * 2654435761u + 1;
        bool complete = false;
        for (size_t at = 0; at < bytes.size() && !complete;) {
            state = state * 1103515245u + 12345u;
            const size_t count = std::min<size_t>(1 + (state >> 16) % 97, bytes.size() - at);
            buffer.addBuffer(bytes.data() + at, count);
            at += count;
            complete = response.decodeIncremental(buffer);
        }
        return complete || response.finishAtEndOfStream();
    });
}

void envelope(const std::string& bytes, uint8_t seed) {
    RZ_NetWorkBuffer buffer;
    uint32_t state = seed * 2246822519u + 7;
    try {
        for (size_t at = 0; at < bytes.size();) {
            state = state * 1103515245u + 12345u;
            const size_t count = std::min<size_t>(1 + (state >> 16) % 61, bytes.size() - at);
            buffer.addBuffer(bytes.data() + at, count);
            at += count;
            for (;;) {
                kiv::BasePacket response;
                const int result = kiv::ProxyProtocol::zogResponse(buffer, response);
                if (result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) break;
                check(buffer.getContext() == nullptr);
                if (result == kiv::PACKET_COMPLETE_CLOSE) return;  // the connection ends here
                check(result == RZ_NetWorkBuffer::PACKET_COMPLETE);
            }
        }
        kiv::BasePacket last;
        const int result = kiv::ProxyProtocol::zogStreamEnd(buffer, last);
        if (result != RZ_NetWorkBuffer::PACKET_INCOMPLETE) check(buffer.getContext() == nullptr);
    } catch (const kiv::RZ_Http_Exception&) {
    } catch (const kiv::ZelDecodeException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = oneShot(bytes);
    const Outcome pieces = incremental(bytes, data[0]);
    check(whole.failed == pieces.failed);
    if (!whole.failed) {
        check(whole.complete == pieces.complete);
        check(whole.status == pieces.status);
        if (whole.complete) check(whole.content == pieces.content);
    }
    envelope(bytes, data[0]);
    return 0;
}
