/*
 * Carries packets over HTTP in two forms that forType picks between: the envelope form, where a
 * POST body holds the packet's binary frame, and the plain form, where the caller's own bytes are
 * sent as they are. Answers to both take one path: parseHttp feeds a decoder kept in the buffer's
 * context slot, and endHttp completes it when the stream ends. A finisher then takes the decoder
 * out, fills the packet, and the return code tells whether the connection may carry on.
 */
#include "framework/rpc/http_protocol.h"

#include <memory>

#include "framework/codec/zel_stream.h"
#include "framework/rpc/rz_http.h"
#include "framework/rpc/transceiver.h"

namespace kiv {

namespace {

constexpr const char* kPathKey = ":path";
// Headers that frame the HTTP message itself: taken from a caller's context they would
// contradict the envelope's own framing, so they stay inside the packet.
constexpr const char* kFramingHeaders[] = {"Content-Length", "Transfer-Encoding", "Host",
                                           "Connection"};

// Empty text is not a token, so a context entry with an empty name is refused. "X-Id" passes,
// while "X Id" stops at the blank.
bool isTokenText(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                               std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool splitsLine(const std::string& text) {
    // The length 3 is needed: built from the literal alone, the view would end at the NUL and text
    // holding a NUL would pass.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Two names count as equal when neither sorts before the other, so this matches exactly the names
// that HttpHeaderLess cannot tell apart.
bool isFramingHeader(const std::string& name) {
    HttpHeaderLess less;
    for (const char* framing : kFramingHeaders) {
        if (!less(name, framing) && !less(framing, name)) return true;
    }
    return false;
}

// Values are caller data and may be secrets: only the entry's name is told, and a name that
// is not a token (it may hold line breaks itself) is not echoed.
[[noreturn]] void refuseEntry(const std::string& what, const std::string& shownName) {
    throw RZ_HttpRequest_Exception("[ProxyProtocol::zogRequest] context entry " + what + ": " +
                                   shownName);
}

std::string shownName(const std::string& name) {
    return isTokenText(name) ? name : std::string("(not a token)");
}

// Runs over the whole map and throws at the first bad entry. Framing headers are checked too, even
// though they never become HTTP headers.
void checkContext(const std::map<std::string, std::string>& context) {
    for (const auto& [name, value] : context) {
        // Must come before the token test, which the colon in ":path" would fail. The value
        // becomes part of the request line, where a blank would end the URL early, so blanks are
        // refused here but not in header values.
        if (name == kPathKey) {
            if (splitsLine(value) || value.find_first_of(" \t") != std::string::npos) {
                refuseEntry("path holds a line break, NUL or blank", kPathKey);
            }
            continue;
        }
        if (!isTokenText(name)) refuseEntry("name is not a token", shownName(name));
        if (splitsLine(value)) refuseEntry("value holds a line break or NUL", shownName(name));
    }
}

// An answer can arrive over several reads, so the first call puts a decoder in the buffer's slot
// and later calls find it there. The buffer holds it as a void pointer, hence the deleter that
// restores the type.
RZ_HttpResponse* decodingState(RZ_NetWorkBuffer& in) {
    auto* state = static_cast<RZ_HttpResponse*>(in.getContext());
    if (state == nullptr) {
        state = new RZ_HttpResponse();
        in.setContext(state, [](void* p) { delete static_cast<RZ_HttpResponse*>(p); });
    }
    return state;
}

// Takes the complete answer out of the slot, so the next answer on the connection starts
// from a fresh state whatever this one's status.
RZ_HttpResponse takeAnswer(RZ_NetWorkBuffer& in) {
    // The slot must hold a decoder here; parseHttp and endHttp both make sure of it. The move
    // comes first because clearing the slot gives up the pointer to the decoder.
    RZ_HttpResponse answer = std::move(*static_cast<RZ_HttpResponse*>(in.getContext()));
    in.setContext(nullptr);
    return answer;
}

// Both results mean a complete answer; they differ only in whether the connection is kept, which
// needs the keep-alive check to succeed.
int completion(const RZ_HttpResponse& answer) {
    return answer.checkHeader("Connection", "keep-alive") ? RZ_NetWorkBuffer::PACKET_COMPLETE
                                                          : PACKET_COMPLETE_CLOSE;
}

int finishEnvelope(RZ_NetWorkBuffer& in, BasePacket& response) {
    // Taken out before any decoding, so if readFrom throws, the slot is already clear for the next
    // answer.
    const RZ_HttpResponse answer = takeAnswer(in);
    const std::string& body = answer.getContent();
    // The body of a failed answer is treated as text, not as a frame. The HTTP message itself was
    // whole, so the connection can still be kept.
    if (answer.getStatus() != 200) {
        response.ret = KIVSERVERUNKNOWNERR;
        response.resultDesc = body;
        return completion(answer);
    }
    if (body.size() < 4) {
        // No frame length, so no packet: the call fails and the connection is not trusted on.
        response.ret = KIVSERVERUNKNOWNERR;
        response.resultDesc = "[ProxyProtocol::zogResponse] http body too short, len:" +
                              std::to_string(body.size());
        return PACKET_COMPLETE_CLOSE;
    }
    // The first four bytes are the frame's length and not part of the packet: a body of 20 bytes
    // is decoded as 16 bytes from offset 4.
    ZelInputStream is(body.data() + 4, body.size() - 4);
    response.readFrom(is);
    return completion(answer);
}

// Unlike in the envelope form, a status other than 200 is no error here: the caller reads it from
// ":status".
int finishHttp(RZ_NetWorkBuffer& in, BasePacket& response) {
    const RZ_HttpResponse answer = takeAnswer(in);
    response.buffer.assign(answer.getContent().begin(), answer.getContent().end());
    response.status[":status"] = std::to_string(answer.getStatus());
    response.status[":reason"] = answer.getAbout();
    for (const auto& [name, value] : answer.getHeaders()) {
        std::string& slot = response.status[name];
        // A repeated header is joined in order: values "a" and "b" under one name give "a, b". An
        // empty earlier value is replaced, which avoids a leading comma.
        slot = slot.empty() ? value : slot + ", " + value;
    }
    return completion(answer);
}

int parseHttp(RZ_NetWorkBuffer& in, BasePacket& response,
              int (*finish)(RZ_NetWorkBuffer&, BasePacket&)) {
    // While incomplete, the decoder stays in the slot and the response is left untouched, so the
    // next call simply continues.
    if (!decodingState(in)->decodeIncremental(in)) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    return finish(in, response);
}

// Serves answers whose end is marked only by the connection closing. No decoder in the slot means
// no answer was under way.
int endHttp(RZ_NetWorkBuffer& in, BasePacket& response,
            int (*finish)(RZ_NetWorkBuffer&, BasePacket&)) {
    auto* state = static_cast<RZ_HttpResponse*>(in.getContext());
    if (state == nullptr || !state->finishAtEndOfStream()) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    // The finisher's verdict on keeping the connection is dropped, since the stream has already
    // ended.
    finish(in, response);
    return PACKET_COMPLETE_CLOSE;
}

}  // namespace

std::vector<char> encodeEnvelopeRequest(BasePacket& request, const std::string& host, bool ssl) {
    checkContext(request.context);
    std::string url = (ssl ? "https://" : "http://") + host;
    RZ_HttpRequest http;
    http.reset();
    for (const auto& [name, value] : request.context) {
        if (name == kPathKey) {
            url += "/" + value;
        } else if (!isFramingHeader(name)) {
            http.setHeader(name, value);
        }
    }
    const std::vector<char> frame = ProxyProtocol::binaryRequest(request, nullptr);
    http.setPostRequest(url, frame.data(), frame.size());
    std::vector<char> bytes;
    http.encode(bytes);
    return bytes;
}

std::vector<char> ProxyProtocol::zogRequest(BasePacket& request, Transceiver* connection) {
    // Without a connection the host is empty and the scheme is plain http.
    const std::string host = connection != nullptr ? connection->endpoint().endpoint().getHost() : "";
    return encodeEnvelopeRequest(request, host, connection != nullptr && connection->isSSL());
}

int ProxyProtocol::zogResponse(RZ_NetWorkBuffer& in, BasePacket& response) {
    return parseHttp(in, response, finishEnvelope);
}

int ProxyProtocol::zogStreamEnd(RZ_NetWorkBuffer& in, BasePacket& response) {
    return endHttp(in, response, finishEnvelope);
}

std::vector<char> ProxyProtocol::httpRequest(BasePacket& request, Transceiver*) {
    // The caller encoded its request (RZ_HttpRequest::encode, which refuses split headers).
    return request.buffer;
}

int ProxyProtocol::httpResponse(RZ_NetWorkBuffer& in, BasePacket& response) {
    return parseHttp(in, response, finishHttp);
}

int ProxyProtocol::httpStreamEnd(RZ_NetWorkBuffer& in, BasePacket& response) {
    return endHttp(in, response, finishHttp);
}

// The three functions are set together because the response and stream-end functions share one
// decoder and must fill the packet the same way. Other types keep the functions of a
// default-constructed ProxyProtocol.
ProxyProtocol ProxyProtocol::forType(int type) {
    ProxyProtocol protocol;
    if (type == 1) {
        protocol.requestFunc = &ProxyProtocol::httpRequest;
        protocol.responseFunc = &ProxyProtocol::httpResponse;
        protocol.streamEndFunc = &ProxyProtocol::httpStreamEnd;
    } else if (type == 2) {
        protocol.requestFunc = &ProxyProtocol::zogRequest;
        protocol.responseFunc = &ProxyProtocol::zogResponse;
        protocol.streamEndFunc = &ProxyProtocol::zogStreamEnd;
    }
    return protocol;
}

}  // namespace kiv
