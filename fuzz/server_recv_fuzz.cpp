// Feeds arbitrary bytes, in arbitrary chunks, through a server connection's packet parsing with
// the binary frame parser and a header filter, and decodes every packet taken as a request.
// Checks that every byte is accounted for: header, packets (with their length prefix) and what
// is left waiting.
//
// Input: byte 0 picks the header length (0-15); then each chunk is one size byte (1-64) followed
// by that many bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/rpc/base_packet.h"
#include "framework/rpc/rz_epoll_server.h"

namespace {

using kiv::RZ_EpollServer;
using kiv::RZ_NetWorkBuffer;

void check(bool condition) {
    if (!condition) std::abort();
}

size_t headerBytes = 0;

struct Fixture {
    Fixture() {
        server = new RZ_EpollServer(1);
        adapter = new RZ_EpollServer::BindAdapter(server.get());
        adapter->setEndpoint("tcp -h 127.0.0.1 -p 0");
        adapter->setMaxUnparsedBytes(4096);
        server->getNetThread(0)->getTable().init(4, 1, server->nowSec());
    }
    kiv::RZ_AutoPtr<RZ_EpollServer> server;
    RZ_EpollServer::BindAdapterPtr adapter;
};

Fixture& fixture() {
    static Fixture* instance = new Fixture();
    return *instance;
}

RZ_EpollServer::PacketType frameParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    return in.parseLengthPrefixed(out, kiv::ProxyProtocol::kMinFrameLength,
                                  kiv::ProxyProtocol::kMaxFrameLength);
}

RZ_EpollServer::PacketType countHeader(RZ_EpollServer::PacketType, std::vector<char>& bytes) {
    headerBytes += bytes.size();
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

// The servant's request path: a packet that fails to decode is answered, never fatal.
void decodeRequest(const std::vector<char>& bytes) {
    kiv::BasePacket packet;
    try {
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        packet.readFrom(is);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = fixture();
    int headerLength = data[0] % 16;
    f.adapter->setProtocol(frameParser, headerLength, countHeader);
    RZ_EpollServer::Connection connection(f.adapter.get(), 3, 3, -1, "127.0.0.1", 1);
    connection.setHeaderFilterLen(headerLength);
    headerBytes = 0;
    size_t fed = 0, taken = 0;
    int result = 0;
    for (size_t i = 1; i < size && result == 0;) {
        size_t chunk = data[i++] % 64 + 1;
        if (chunk > size - i) chunk = size - i;
        connection.recvBuffer().addBuffer(reinterpret_cast<const char*>(data + i), chunk);
        fed += chunk;
        i += chunk;
        result = connection.parsePackets(connection.recvBuffer());
        RZ_EpollServer::RecvContextPtr context;
        while (f.adapter->popRecvQueue(0, context)) {
            taken += context->buffer.size() + 4;
            decodeRequest(context->buffer);
        }
    }
    check(result == 0 || result == -1);
    check(headerBytes <= static_cast<size_t>(headerLength));
    if (result == 0) {
        check(headerBytes + taken + connection.recvBuffer().length() == fed);
        check(connection.recvBuffer().length() <= f.adapter->getMaxUnparsedBytes());
    }
    return 0;
}
