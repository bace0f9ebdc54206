// The binary response parser fed arbitrary bytes in arbitrary chunks, checked against the same
// bytes fed whole; and arbitrary bytes read as a packet, which must encode and decode again.
//
// Third, a frame start followed by a large body, received the way the client takes large
// bodies in place, checked against the plain parser fed the same bytes whole.
//
// Input: byte 0 picks the mode (2 modulo 4: in place; else even: parser, odd: packet). Parser:
// then each chunk is one size byte (1-64) followed by that many bytes. In place: two bytes add
// to a 65536-byte filler, two bytes cut the stream into three pieces, the rest starts the
// stream, the filler ('f' bytes) ends it.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/rpc/base_packet.h"

namespace {

using kiv::BasePacket;
using kiv::ProxyProtocol;
using kiv::RZ_NetWorkBuffer;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<int32_t> requestIds;
    bool failed = false;
};

Outcome parse(const std::vector<std::string>& pieces) {
    RZ_NetWorkBuffer in;
    Outcome outcome;
    try {
        for (const std::string& piece : pieces) {
            in.addBuffer(piece.data(), piece.size());
            for (;;) {
                BasePacket packet;
                const size_t before = in.length();
                const int result = ProxyProtocol::binaryResponse(in, packet);
                if (result != RZ_NetWorkBuffer::PACKET_COMPLETE) {
                    check(result == RZ_NetWorkBuffer::PACKET_INCOMPLETE && in.length() == before);
                    break;
                }
                check(in.length() < before);
                outcome.requestIds.push_back(packet.requestId);
            }
        }
    } catch (const kiv::ZelDecodeException&) {
        outcome.failed = true;
    }
    return outcome;
}

void fuzzParser(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces;
    std::string all;
    size_t at = 0;
    while (at < size) {
        const size_t count = std::min<size_t>(1 + data[at] % 64, size - at - 1);
        ++at;
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), count);
        all.append(reinterpret_cast<const char*>(data + at), count);
        at += count;
    }
    const Outcome chunked = parse(pieces);
    const Outcome whole = parse({all});
    // The early header check judges a frame by its first 16 bytes, so a frame whose fields
    // 1 to 5 lie further in can stop a chunked feed that the whole feed gets through; never
    // the other way round, and never with other packets.
    if (whole.failed) check(chunked.failed);
    if (!chunked.failed) check(!whole.failed && chunked.requestIds == whole.requestIds);
    check(chunked.requestIds.size() <= whole.requestIds.size());
    for (size_t i = 0; i < chunked.requestIds.size(); ++i) {
        check(chunked.requestIds[i] == whole.requestIds[i]);
    }
}

// Packets as frames, the way the client's connection takes them: the parser first, a large
// body in place once its head is there.
Outcome receiveInPlace(const std::vector<std::string>& pieces, std::vector<std::vector<char>>& frames) {
    RZ_NetWorkBuffer in;
    kiv::PendingBody pending;
    Outcome outcome;
    try {
        for (const std::string& piece : pieces) {
            in.addBuffer(piece.data(), piece.size());
            for (;;) {
                if (pending.active()) {
                    if (!ProxyProtocol::fillBinaryBody(in, pending)) break;
                    outcome.requestIds.push_back(pending.response->requestId);
                    frames.push_back(ProxyProtocol::binaryRequest(*pending.response, nullptr));
                    pending.reset();
                    continue;
                }
                BasePacket packet;
                if (ProxyProtocol::binaryResponse(in, packet) == RZ_NetWorkBuffer::PACKET_COMPLETE) {
                    outcome.requestIds.push_back(packet.requestId);
                    frames.push_back(ProxyProtocol::binaryRequest(packet, nullptr));
                    continue;
                }
                const size_t before = in.length();
                if (!ProxyProtocol::beginBinaryBody(in, ProxyProtocol::kMaxFrameLength, pending)) {
                    check(in.length() == before && !pending.active());
                    break;
                }
                check(pending.response->buffer.size() >= ProxyProtocol::kDirectBodyBytes);
            }
        }
    } catch (const kiv::ZelDecodeException&) {
        outcome.failed = true;
    }
    return outcome;
}

void fuzzInPlace(const uint8_t* data, size_t size) {
    if (size < 4) return;
    const size_t filler = 65536 + (size_t{data[0]} << 8 | data[1]);
    std::string all(reinterpret_cast<const char*>(data + 4), size - 4);
    all.append(filler, 'f');
    const size_t first = std::min(all.size(), size_t{data[2]} * 512 + 1);
    const size_t second = std::min(all.size() - first, size_t{data[3]} * 512 + 1);
    const std::vector<std::string> pieces = {all.substr(0, first), all.substr(first, second),
                                             all.substr(first + second)};
    std::vector<std::vector<char>> chunkedFrames;
    std::vector<std::vector<char>> wholeFrames;
    const Outcome chunked = receiveInPlace(pieces, chunkedFrames);
    const Outcome whole = receiveInPlace({all}, wholeFrames);
    // As for the parser alone: a chunked feed may stop early, never the whole one alone.
    if (whole.failed) check(chunked.failed);
    if (!chunked.failed) check(!whole.failed && chunkedFrames == wholeFrames);
    check(chunkedFrames.size() <= wholeFrames.size());
    for (size_t i = 0; i < chunkedFrames.size(); ++i) check(chunkedFrames[i] == wholeFrames[i]);
}

void fuzzPacket(const uint8_t* data, size_t size) {
    BasePacket packet;
    try {
        kiv::ZelInputStream is(data, size);
        packet.readFrom(is);
    } catch (const kiv::ZelDecodeException&) {
        return;
    }
    std::vector<char> frame = ProxyProtocol::binaryRequest(packet, nullptr);
    kiv::ZelInputStream again(frame.data() + 4, frame.size() - 4);
    BasePacket back;
    back.readFrom(again);
    check(back.version == packet.version && back.packetType == packet.packetType &&
          back.messageType == packet.messageType && back.requestId == packet.requestId &&
          back.ret == packet.ret && back.servantName == packet.servantName &&
          back.funcName == packet.funcName && back.buffer == packet.buffer &&
          back.timeout == packet.timeout && back.resultDesc == packet.resultDesc &&
          back.context == packet.context && back.status == packet.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 4 == 2) {
        fuzzInPlace(data + 1, size - 1);
    } else if (data[0] % 2 == 0) {
        fuzzParser(data + 1, size - 1);
    } else {
        fuzzPacket(data + 1, size - 1);
    }
    return 0;
}
