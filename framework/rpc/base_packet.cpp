#include "framework/rpc/base_packet.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/codec/zel_exception.h"
#include "framework/net/kiv_exception.h"

namespace kiv {

void BasePacket::resetDefault() {
    version = 0;
    packetType = 0;
    messageType = 0;
    requestId = 0;
    ret = 0;
    servantName.clear();
    funcName.clear();
    buffer.clear();
    timeout = 0;
    resultDesc.clear();
    context.clear();
    status.clear();
}

void BasePacket::readFrom(ZelInputStream& is) {
    resetDefault();
    is.savePrecision();
    readFieldsBeforeBody(is);
    is.read(buffer, 8, false);
    readFieldsAfterBody(is);
    precision = is.precision;
    is.restorePrecision();
}

void BasePacket::readFieldsBeforeBody(ZelInputStream& is) {
    is.read(version, 1, false);
    is.read(packetType, 2, false);
    is.read(messageType, 3, false);
    is.read(requestId, 4, false);
    is.read(ret, 5, false);
    is.read(servantName, 6, false);
    is.read(funcName, 7, false);
}

void BasePacket::readFieldsAfterBody(ZelInputStream& is) {
    is.read(timeout, 9, false);
    is.read(resultDesc, 10, false);
    is.read(context, 11, false);
    is.read(status, 12, false);
}

namespace {

template <typename Exception>
void raiseAs(const std::string& text) {
    throw Exception(text);
}
// void in the table marks success, which raises nothing.
template <>
void raiseAs<void>(const std::string&) {}

struct ReturnCodeRow {
    int32_t code;
    const char* prefix;
    void (*raise)(const std::string&);
};

constexpr ReturnCodeRow kReturnCodeRows[] = {
#define KIV_RPC_RETURN_CODE_ROW(name, code, exception, prefix) {code, prefix, &raiseAs<exception>},
    KIV_RPC_RETURN_CODES(KIV_RPC_RETURN_CODE_ROW)
#undef KIV_RPC_RETURN_CODE_ROW
};

}  // namespace

void raiseForReturnCode(int32_t ret, const std::string& description) {
    if (ret == KIVSERVERSUCCESS) return;
    for (const ReturnCodeRow& row : kReturnCodeRows) {
        if (row.code == ret) row.raise(row.prefix + std::to_string(ret) + " msg:" + description);
    }
    throw KivServerUnknownException("server unknown exception: ret:" + std::to_string(ret) +
                                    " msg:" + description);
}

namespace {

// Writes the length of the whole frame into its first four bytes, big-endian.
void putFrameLength(char* frame, uint32_t length) {
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
}

void checkResponseHeader(const BasePacket& packet) {
    if (packet.version != 1) {
        zelRaise(ZelError::Decode, "version not correct, version:%d", packet.version);
    }
    if (packet.packetType != 0) {
        zelRaise(ZelError::Decode, "packettype not correct, packettype:%d", packet.packetType);
    }
    if (packet.ret < -99) {
        zelRaise(ZelError::Decode, "response value not correct, value:%d", packet.ret);
    }
}

// Fields 1 to 5 of a frame still arriving, from the bytes behind its length. A field cut off
// by the end of the window, or broken, ends the look: the whole frame's decode judges it.
void readEarlyHeader(const char* head, size_t count, BasePacket& packet) {
    ZelInputStream is(head, count);
    try {
        is.read(packet.version, 1, false);
        is.read(packet.packetType, 2, false);
        is.read(packet.messageType, 3, false);
        is.read(packet.requestId, 4, false);
        is.read(packet.ret, 5, false);
    } catch (const ZelDecodeException&) {
    }
}

// The length slot is reserved first and filled in place, so the packet is encoded once. The
// vector writer zero-fills each growth, so the output starts with room for `expected` bytes.
void openFrame(ZelOutputStream<BufferWriterVector>& os, uint64_t expected = 128) {
    os.buffer = os.reserve(expected);
    os.capacity = expected;
    std::memset(os.buffer, 0, 4);
    os.length = 4;
}

uint32_t checkedFrameLength(uint64_t length) {
    if (length > std::numeric_limits<uint32_t>::max()) {
        throw KivException("[ProxyProtocol::binaryRequest] request too long, len:" +
                           std::to_string(length));
    }
    return static_cast<uint32_t>(length);
}

}  // namespace

std::vector<char> ProxyProtocol::binaryRequest(BasePacket& request, Transceiver*) {
    ZelOutputStream<BufferWriterVector> os;
    // Room for the body and the usual fields around it: a large request does not grow.
    openFrame(os, 128 + request.buffer.size());
    request.writeTo(os);
    std::vector<char> frame = os.takeBuffer();
    putFrameLength(frame.data(), checkedFrameLength(frame.size()));
    return frame;
}

void ProxyProtocol::binaryFrameAroundBody(const BasePacket& packet, std::vector<char>& head,
                                          std::vector<char>& tail) {
    ZelOutputStream<BufferWriterVector> os;
    openFrame(os);
    os.savePrecision(packet.precision);
    packet.writeFieldsBeforeBody(os);
    if (!packet.buffer.empty()) os.writePackedBytesHead(packet.buffer.size(), 8);
    head = os.takeBuffer();
    packet.writeFieldsAfterBody(os);
    os.restorePrecision();
    tail = os.takeBuffer();
    putFrameLength(head.data(),
                   checkedFrameLength(uint64_t{head.size()} + packet.buffer.size() + tail.size()));
}

int ProxyProtocol::binaryResponse(RZ_NetWorkBuffer& in, BasePacket& response) {
    return binaryResponseBounded(in, response, kMaxFrameLength);
}

ProxyProtocol::ResponseParser ProxyProtocol::binaryResponseWithin(uint32_t maxFrameLength) {
    return BoundedBinaryParser{maxFrameLength};
}

uint32_t ProxyProtocol::binaryFrameBound(const ResponseParser& parser) {
    using PlainParser = int (*)(RZ_NetWorkBuffer&, BasePacket&);
    if (const PlainParser* plain = parser.target<PlainParser>()) {
        return *plain == &ProxyProtocol::binaryResponse ? kMaxFrameLength : 0;
    }
    if (const BoundedBinaryParser* bounded = parser.target<BoundedBinaryParser>()) {
        return bounded->maxFrameLength;
    }
    return 0;
}

bool ProxyProtocol::beginBinaryBody(RZ_NetWorkBuffer& in, uint32_t maxFrameLength,
                                    PendingBody& pending) {
    if (in.length() < 4) return false;
    const uint32_t frameLength = in.peekUInt32();
    // Frames out of bounds, or already whole, are the parser's to judge.
    if (frameLength < kDirectBodyBytes || frameLength > maxFrameLength ||
        in.length() >= frameLength) {
        return false;
    }
    char head[kBodyHeadWindow];
    const size_t window = in.copyFront(head, sizeof head);
    auto response = std::make_shared<BasePacket>();
    ZelInputStream is(head + 4, window - 4);
    uint32_t bodyLength = 0;
    try {
        response->readFieldsBeforeBody(is);
        if (!is.readPackedBytesHead(8, bodyLength)) return false;
    } catch (const ZelDecodeException&) {
        return false;  // cut off by the window, or broken: the whole frame's decode judges it
    }
    checkResponseHeader(*response);
    const uint64_t bodyOffset = 4 + is.cursor();
    if (bodyLength < kDirectBodyBytes || bodyOffset + bodyLength > frameLength) return false;
    // Sized by a count that lies inside a frame already held to the bound.
    response->buffer.resize(bodyLength);
    in.consume(bodyOffset);
    const size_t present = std::min<size_t>(in.length(), bodyLength);
    in.copyFront(response->buffer.data(), present);
    in.consume(present);
    pending.response = std::move(response);
    pending.filled = present;
    pending.tailLength = static_cast<uint32_t>(frameLength - bodyOffset - bodyLength);
    return true;
}

bool ProxyProtocol::fillBinaryBody(RZ_NetWorkBuffer& in, PendingBody& pending) {
    const size_t taken = std::min(in.length(), pending.missing());
    in.copyFront(pending.next(), taken);
    in.consume(taken);
    pending.filled += taken;
    if (pending.missing() > 0 || in.length() < pending.tailLength) return false;
    std::vector<char> tail;
    in.peek(pending.tailLength, tail);
    ZelInputStream is(tail.data(), tail.size());
    pending.response->readFieldsAfterBody(is);
    in.consume(pending.tailLength);
    return true;
}

int ProxyProtocol::binaryResponseBounded(RZ_NetWorkBuffer& in, BasePacket& response,
                                         uint32_t maxFrameLength) {
    if (in.length() < 4) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    const uint32_t frameLength = in.peekUInt32();
    if (frameLength < kMinFrameLength || frameLength > maxFrameLength) {
        zelRaise(ZelError::Decode, "packet length too long or too short,len:%u", frameLength);
    }
    if (in.length() >= frameLength) {
        std::vector<char> frame;
        in.peek(frameLength, frame);
        // Decoded and checked before anything is consumed: a bad packet leaves the buffer as
        // it was for the connection's log line.
        ZelInputStream is(frame.data() + 4, frameLength - 4);
        response.readFrom(is);
        checkResponseHeader(response);
        in.consume(frameLength);
        return RZ_NetWorkBuffer::PACKET_COMPLETE;
    }
    if (in.length() < kEarlyCheckBytes) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    char head[kEarlyCheckBytes];
    in.copyFront(head, kEarlyCheckBytes);
    readEarlyHeader(head + 4, kEarlyCheckBytes - 4, response);
    checkResponseHeader(response);
    return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
}

}  // namespace kiv
