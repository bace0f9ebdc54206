#pragma once
// The request/response packet of every remote call, its binary frame (a 4-byte big-endian
// length that counts itself, then the packet) and the response checks of the binary protocol.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    // The fields around the body (1 to 7, 9 to 12), for a frame whose body travels apart.
    template <typename W>
    void writeFieldsBeforeBody(ZelOutputStream<W>& os) const;
    template <typename W>
    void writeFieldsAfterBody(ZelOutputStream<W>& os) const;
    void readFieldsBeforeBody(ZelInputStream& is);
    void readFieldsAfterBody(ZelInputStream& is);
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

// A binary response frame whose body is received straight into the response's buffer rather
// than through the receive buffer: fields 1 to 7 are decoded, `filled` bytes of the body are in
// place, and the frame's last `tailLength` bytes (fields 9 to 12) follow the body.
struct PendingBody {
    std::shared_ptr<BasePacket> response;
    size_t filled = 0;
    uint32_t tailLength = 0;

    bool active() const { return response != nullptr; }
    size_t missing() const { return response->buffer.size() - filled; }
    char* next() { return response->buffer.data() + filled; }
    void reset() { *this = PendingBody(); }
};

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
    // The same frame in three pieces, the body's bytes left where they are: `head` (length,
    // fields before the body, the body's head), the packet's buffer, then `tail` (the fields
    // behind it). For a sender that writes the pieces together without joining them. Throws
    // KivException as binaryRequest does.
    static void binaryFrameAroundBody(const BasePacket& packet, std::vector<char>& head,
                                      std::vector<char>& tail);
    // 0 incomplete, 1 one packet taken out of the buffer; a bad frame or packet throws
    // ZelDecodeException and leaves the buffer untouched.
    static int binaryResponse(RZ_NetWorkBuffer& in, BasePacket& response);
    // The same parser with another upper frame length, for services whose replies are known
    // to exceed the default bound.
    static int binaryResponseBounded(RZ_NetWorkBuffer& in, BasePacket& response,
                                     uint32_t maxFrameLength);
    static ResponseParser binaryResponseWithin(uint32_t maxFrameLength);
    // The frame bound of a binary parser (binaryResponse or one of binaryResponseWithin); 0 for
    // any other parser.
    static uint32_t binaryFrameBound(const ResponseParser& parser);

    // Bodies from this size on are received in place (see PendingBody).
    static constexpr uint32_t kDirectBodyBytes = 64 * 1024;
    // How much of a frame's start is looked at for the fields before its body.
    static constexpr size_t kBodyHeadWindow = 4096;
    // With the buffer at the start of an incomplete frame of at most `maxFrameLength` bytes
    // whose body is large and whose fields before it are held: decodes those fields, sizes the
    // response's buffer to the body, moves the body bytes held into it and returns true. False
    // (nothing taken) when the frame is not such a frame; a bad header throws
    // ZelDecodeException as the parser would.
    static bool beginBinaryBody(RZ_NetWorkBuffer& in, uint32_t maxFrameLength,
                                PendingBody& pending);
    // Moves received bytes into the pending body; true when the body and the fields behind it
    // are complete (the response is whole and the frame consumed). A bad tail throws
    // ZelDecodeException.
    static bool fillBinaryBody(RZ_NetWorkBuffer& in, PendingBody& pending);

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

    // binaryResponseWithin's parser, a type of its own so that its bound can be read back.
    struct BoundedBinaryParser {
        uint32_t maxFrameLength;
        int operator()(RZ_NetWorkBuffer& in, BasePacket& response) const {
            return binaryResponseBounded(in, response, maxFrameLength);
        }
    };

    RequestEncoder requestFunc = &ProxyProtocol::binaryRequest;
    ResponseParser responseFunc = &ProxyProtocol::binaryResponse;
    // Optional: run on the receive buffer when the peer ends the stream.
    ResponseParser streamEndFunc;
};

template <typename W>
void BasePacket::writeTo(ZelOutputStream<W>& os) const {
    os.savePrecision(precision);
    writeFieldsBeforeBody(os);
    if (!buffer.empty()) os.write(buffer, 8);
    writeFieldsAfterBody(os);
    os.restorePrecision();
}

template <typename W>
void BasePacket::writeFieldsBeforeBody(ZelOutputStream<W>& os) const {
    if (version != 0) os.write(version, 1);
    if (packetType != 0) os.write(packetType, 2);
    if (messageType != 0) os.write(messageType, 3);
    if (requestId != 0) os.write(requestId, 4);
    if (ret != 0) os.write(ret, 5);
    if (!servantName.empty()) os.write(servantName, 6);
    if (!funcName.empty()) os.write(funcName, 7);
}

template <typename W>
void BasePacket::writeFieldsAfterBody(ZelOutputStream<W>& os) const {
    if (timeout != 0) os.write(timeout, 9);
    if (!resultDesc.empty()) os.write(resultDesc, 10);
    if (!context.empty()) os.write(context, 11);
    if (!status.empty()) os.write(status, 12);
}

}  // namespace kiv
