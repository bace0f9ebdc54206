// Feeds arbitrary bytes, in arbitrary chunks, through a server connection's packet parsing with
// the binary frame parser and a header filter, and decodes every packet taken as a request.
// Checks that every byte is accounted for: header, packets (with their length prefix) and what
// is left waiting.
//
// Input: byte 0 picks the header length (0-15); then each chunk is one size byte (1-64) followed
// by that many bytes. The input is fed whole, and again cut after every chunk and ended there
// as a peer's close would end it: the packets before the end are handed on, then the end mark,
// which waits until every one of them is answered.

#include <cstdint>
#include <cstdlib>
#include <memory>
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

struct Outcome {
    int result = 0;
    size_t fed = 0;
    size_t taken = 0;
    size_t left = 0;
    bool endMarkLast = false;
};

// Feeds the first `chunks` chunks (all when -1), then, when `endAfter`, ends the stream there as
// a peer's close would, and closes the connection.
Outcome feed(const uint8_t* data, size_t size, int headerLength, long chunks, bool endAfter) {
    Fixture& f = fixture();
    RZ_EpollServer::Connection connection(f.adapter.get(), 3, 3, -1, "127.0.0.1", 1);
    connection.setHeaderFilterLen(headerLength);
    headerBytes = 0;
    Outcome out;
    size_t requests = 0;
    auto takeQueued = [&] {
        RZ_EpollServer::RecvContextPtr context;
        while (f.adapter->popRecvQueue(0, context)) {
            check(!out.endMarkLast);  // nothing follows the end mark
            const std::shared_ptr<RZ_EpollServer::AnswerLedger> ledger = context->ledger.lock();
            check(ledger != nullptr);
            if (context->endOfStream) {
                out.endMarkLast = true;
                // Every request before the mark is still open; the mark waits for the last
                // answer, and only that one hands it back.
                check(ledger->openRequests() == static_cast<int64_t>(requests));
                check(ledger->streamEnded(context) == (requests == 0 ? context : nullptr));
                for (size_t answered = 1; answered <= requests; ++answered)
                    check(ledger->requestDone() == (answered == requests ? context : nullptr));
                continue;
            }
            ++requests;
            out.taken += context->buffer.size() + 4;
            decodeRequest(context->buffer);
        }
    };
    long fedChunks = 0;
    for (size_t i = 1; i < size && out.result == 0 && fedChunks != chunks; ++fedChunks) {
        size_t chunk = data[i++] % 64 + 1;
        if (chunk > size - i) chunk = size - i;
        connection.recvBuffer().addBuffer(reinterpret_cast<const char*>(data + i), chunk);
        out.fed += chunk;
        i += chunk;
        out.result = connection.parsePackets(connection.recvBuffer());
        takeQueued();
    }
    if (endAfter && out.result == 0) {
        out.result = connection.endStream(connection.recvBuffer());
        check(connection.streamEnded());
        takeQueued();
        check(out.result != 0 || out.endMarkLast);
    }
    out.left = connection.recvBuffer().length();
    connection.close();
    return out;
}

void checkAccounting(const Outcome& out, int headerLength) {
    Fixture& f = fixture();
    check(out.result == 0 || out.result == -1);
    check(headerBytes <= static_cast<size_t>(headerLength));
    if (out.result == 0) {
        check(headerBytes + out.taken + out.left == out.fed);
        check(out.left <= f.adapter->getMaxUnparsedBytes());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = fixture();
    int headerLength = data[0] % 16;
    f.adapter->setProtocol(frameParser, headerLength, countHeader);
    Outcome whole = feed(data, size, headerLength, -1, false);
    checkAccounting(whole, headerLength);
    // The peer's close after every prefix: what came before is handed on, then the end mark.
    long chunks = 0;
    for (size_t i = 1; i < size; ++chunks) i += 1 + data[i] % 64 + 1;
    for (long k = 0; k <= chunks; ++k) checkAccounting(feed(data, size, headerLength, k, true), headerLength);
    return 0;
}
