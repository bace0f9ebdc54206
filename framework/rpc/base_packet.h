#pragma once
// The request/response packet of every remote call, its binary frame (a 4-byte big-endian
// length that counts itself, then the packet) and the response checks of the binary protocol.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"
#include "framework/net/rz_network_buffer.h"

namespace kiv {

struct BasePacket : public ZelStructBase {
    int16_t version = 0;
    int8_t packetType = 0;  // 0 normal (a response is expected), 1 one-way
    int32_t messageType = 0;
    int32_t requestId = 0;
    int32_t ret = 0;
    std::string servantName;
    std::string funcName;
    std::vector<char> buffer;
    int32_t timeout = 0;
    std::string resultDesc;
    std::map<std::string, std::string> context;
    std::map<std::string, std::string> status;

    BasePacket() = default;
    std::string className() const override { return "kiv::BasePacket"; }

    void resetDefault();
    // Fields equal to their defaults are left out, so an all-default packet encodes to nothing.
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const;
    void readFrom(ZelInputStream& is);
};

// messageType bits.
constexpr int32_t kMessageTypeDyed = 0x02;
constexpr int32_t kMessageTypeSetName = 0x40;
constexpr int32_t kMessageTypeTrace = 0x80;

// Return codes a response can carry, with the exception a failed synchronous call raises and
// the start of its text. Codes not listed take KivServerUnknownException.
#define KIV_RPC_RETURN_CODES(X)                                                              \
    X(KIVSERVERSUCCESS, 0, void, "")                                                         \
    X(KIVSERVERDECODEERR, -1, KivServerDecodeException, "server decode exception: ret:")     \
    X(KIVSERVERENCODEERR, -2, KivServerEncodeException, "server encode exception: ret:")     \
    X(KIVSERVERNOFUNCERR, -3, KivServerNoFuncException,                                      \
      "server function mismatch exception: ret:")                                            \
    X(KIVSERVERNOSERVANTERR, -4, KivServerNoServantException,                                \
      "server servant mismatch exception: ret:")                                             \
    X(KIVSERVERQUEUETIMEOUT, -6, KivServerQueueTimeoutException,                             \
      "server queue timeout exception: ret:")                                                \
    X(KIVASYNCCALLTIMEOUT, -7, KivServerUnknownException, "server unknown exception: ret:")  \
    X(KIVINVOKETIMEOUT, -8, KivServerUnknownException, "server unknown exception: ret:")     \
    X(KIVPROXYCONNECTERR, -9, KivServerQueueTimeoutException, "server connection lost: ret:") \
    X(KIVADAPTERNULL, -11, KivServerUnknownException, "server unknown exception: ret:")      \
    X(KIVSERVERUNKNOWNERR, -99, KivServerUnknownException, "server unknown exception: ret:")

enum KivReturnCode : int32_t {
#define KIV_RPC_RETURN_CODE_ENUM(name, code, exception, text) name = code,
    KIV_RPC_RETURN_CODES(KIV_RPC_RETURN_CODE_ENUM)
#undef KIV_RPC_RETURN_CODE_ENUM
};

// Returns for 0; otherwise throws the exception of the code with text prefix + code + " msg:" +
// description.
void raiseForReturnCode(int32_t ret, const std::string& description);

class Transceiver;

// Results of a response parser beyond RZ_NetWorkBuffer::PACKET_TYPE: complete, and the
// connection closes after this packet (the HTTP-carried forms).
constexpr int PACKET_COMPLETE_CLOSE = 2;

// The wire protocol of a servant proxy: a request encoder and a response parser.
struct ProxyProtocol {
    using RequestEncoder = std::function<std::vector<char>(BasePacket&, Transceiver*)>;
    using ResponseParser = std::function<int(RZ_NetWorkBuffer&, BasePacket&)>;

    // Frame lengths the binary response parser accepts.
    static constexpr uint32_t kMinFrameLength = 5;
    static constexpr uint32_t kMaxFrameLength = 0xA00000;
    // Bytes of a frame still arriving that are enough for the early header check.
    static constexpr size_t kEarlyCheckBytes = 20;

    // The binary frame of a packet. Throws KivException when the frame length does not fit 32
    // bits (it would wrap on the wire); the connection is unused.
    static std::vector<char> binaryRequest(BasePacket& request, Transceiver* connection);
    // 0 incomplete, 1 one packet taken out of the buffer; a bad frame or packet throws
    // ZelDecodeException and leaves the buffer untouched.
    static int binaryResponse(RZ_NetWorkBuffer& in, BasePacket& response);
    // The same parser with another upper frame length, for services whose replies are known
    // to exceed the default bound.
    static int binaryResponseBounded(RZ_NetWorkBuffer& in, BasePacket& response,
                                     uint32_t maxFrameLength);
    static ResponseParser binaryResponseWithin(uint32_t maxFrameLength);

    // The HTTP-carried envelope (zog over tcp, zogs over ssl): the binary frame as the body of
    // an HTTP POST and the reply packet out of the response body. Context entries become
    // headers, ":path" the target; an entry that could split the request throws
    // RZ_HttpRequest_Exception, so the call fails before anything is sent.
    static std::vector<char> zogRequest(BasePacket& request, Transceiver* connection);
    // 0 incomplete; 1 complete; PACKET_COMPLETE_CLOSE complete, then close the connection. An
    // answer other than 200 completes the call with ret -99 and its body as resultDesc.
    static int zogResponse(RZ_NetWorkBuffer& in, BasePacket& response);
    // Plain HTTP: the request's buffer holds an encoded HTTP request, sent unchanged; the
    // response packet gets the body in its buffer and ":status", ":reason" and the headers in
    // its status map (requestId stays 0).
    static std::vector<char> httpRequest(BasePacket& request, Transceiver* connection);
    static int httpResponse(RZ_NetWorkBuffer& in, BasePacket& response);
    // The peer closed the connection: completes an answer whose body runs to the end of the
    // stream. Results as the parsers above.
    static int zogStreamEnd(RZ_NetWorkBuffer& in, BasePacket& response);
    static int httpStreamEnd(RZ_NetWorkBuffer& in, BasePacket& response);

    // The pair of a protocol type: 1 plain HTTP, 2 the envelope, anything else binary.
    static ProxyProtocol forType(int type);

    RequestEncoder requestFunc = &ProxyProtocol::binaryRequest;
    ResponseParser responseFunc = &ProxyProtocol::binaryResponse;
    // Optional: run on the receive buffer when the peer ends the stream.
    ResponseParser streamEndFunc;
};

template <typename W>
void BasePacket::writeTo(ZelOutputStream<W>& os) const {
    os.savePrecision(precision);
    if (version != 0) os.write(version, 1);
    if (packetType != 0) os.write(packetType, 2);
    if (messageType != 0) os.write(messageType, 3);
    if (requestId != 0) os.write(requestId, 4);
    if (ret != 0) os.write(ret, 5);
    if (!servantName.empty()) os.write(servantName, 6);
    if (!funcName.empty()) os.write(funcName, 7);
    if (!buffer.empty()) os.write(buffer, 8);
    if (timeout != 0) os.write(timeout, 9);
    if (!resultDesc.empty()) os.write(resultDesc, 10);
    if (!context.empty()) os.write(context, 11);
    if (!status.empty()) os.write(status, 12);
    os.restorePrecision();
}

}  // namespace kiv
