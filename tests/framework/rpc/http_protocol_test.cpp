// The HTTP-carried envelope without a connection: the request bytes (URL, headers, frame body),
// refused context entries, and the response parser over a receive buffer (status, keep-alive,
// short bodies, back-to-back answers, close-delimited bodies, the plain-HTTP pair).

#include "framework/rpc/http_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/rpc/rz_http.h"
#include "support/rpc/rpc_test_servant.h"

namespace {

using kiv::BasePacket;
using kiv::ProxyProtocol;
using kiv::RZ_NetWorkBuffer;

BasePacket callPacket() {
    BasePacket p;
    p.version = 1;
    p.requestId = 7;
    p.servantName = "App.Login.Obj";
    p.funcName = "login";
    // Three body bytes make the frame differ from one with an empty body, so a lost body would be
    // noticed.
    p.buffer = {'a', 'b', 'c'};
    return p;
}

kiv::test::HttpTestRequest parsed(const std::vector<char>& bytes) {
    kiv::test::HttpTestRequest request;
    // An ASSERT cannot be used in a function that returns a value, so after a failed parse the
    // test goes on with whatever the request holds.
    EXPECT_TRUE(kiv::test::parseHttpTestRequest(bytes, request));
    return request;
}

// Wraps the packet's frame as the body of a 200 answer. An empty connection text leaves the
// Connection header out altogether, which is a case of its own for the parser.
std::string answerWithFrame(const BasePacket& packet, const std::string& connection) {
    const std::vector<char> frame = kiv::test::encodeFrame(packet);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!connection.empty()) headers.emplace_back("Connection", connection);
    // The frame contains zero bytes, so the string is built from a range and not from a C string.
    auto bytes = kiv::test::httpTestResponse(200, "OK", std::string(frame.begin(), frame.end()), headers);
    return {bytes.begin(), bytes.end()};
}

TEST(EnvelopeRequest, PostToHostAndPathWithContextHeadersAndTheFrameAsBody) {
    BasePacket p = callPacket();
    // The :path entry becomes the request target and gains the missing slash; the other entry
    // travels as an ordinary header.
    p.context = {{":path", "api/v1"}, {"X-Trace", "t-1"}};
    const std::vector<char> frame = ProxyProtocol::binaryRequest(p, nullptr);
    // The expectations are the same for both values, so ssl must not change what is written.
    for (bool ssl : {false, true}) {
        auto request = parsed(kiv::encodeEnvelopeRequest(p, "quote.example", ssl));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/v1");
        EXPECT_EQ(request.header("Host"), "quote.example");
        EXPECT_EQ(request.header("X-Trace"), "t-1");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(frame.size()));
        // The frame still carries the whole context.
        EXPECT_EQ(request.body, std::string(frame.begin(), frame.end()));
        BasePacket inner;
        // decodeRequest gets the body without the four length bytes.
        kiv::test::decodeRequest(std::vector<char>(request.body.begin() + 4, request.body.end()), inner);
        EXPECT_EQ(inner.context, p.context);
    }
    BasePacket plain = callPacket();
    // Without a :path entry the target falls back to the root.
    EXPECT_EQ(parsed(kiv::encodeEnvelopeRequest(plain, "h.example", false)).target, "/");
}

TEST(EnvelopeRequest, FramingHeadersFromTheContextStayInsideTheFrame) {
    BasePacket p = callPacket();
    p.context = {{"Content-Length", "0"}, {"transfer-encoding", "chunked"}, {"Host", "evil.example"},
                 {"Connection", "close"}};
    auto request = parsed(kiv::encodeEnvelopeRequest(p, "h.example", false));
    // Exactly one length header may remain, and it has to be the computed one, or the receiver
    // would cut the body at the wrong place.
    EXPECT_EQ(request.headerCount("Content-Length"), 1u);
    EXPECT_NE(request.header("Content-Length"), "0");
    EXPECT_EQ(request.headerCount("Transfer-Encoding"), 0u);
    // The host argument wins over the context entry of the same name.
    EXPECT_EQ(request.header("Host"), "h.example");
    EXPECT_EQ(request.headerCount("Connection"), 0u);
}

TEST(EnvelopeRequest, EntriesThatCouldSplitTheRequestAreRefused) {
    struct Case {
        std::string name;
        // Values with a zero byte are built with an explicit length, since a plain literal would
        // end at the zero and test something else.
        std::string value;
    } cases[] = {
        {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\nX"},         {"X-A", std::string("v\0w", 3)},
        {"X A", "v"},                  {"X:A", "v"},            {"", "v"},
        {"X\r\nB", "v"},               {":other", "v"},         {":path", "a b"},
        {":path", "a\r\nHost: x"},     {":path", std::string("a\0", 2)}, {":path", "a\tb"},
    };
    // The entries break the request in different ways: line breaks or a zero byte in a value,
    // names that are empty or hold a space, colon or line break, a colon name other than :path,
    // and blanks or control characters in the path.
    for (const auto& c : cases) {
        BasePacket p = callPacket();
        p.context[c.name] = c.value;
        try {
            kiv::encodeEnvelopeRequest(p, "h.example", false);
            // Reached only if the entry was accepted.
            ADD_FAILURE() << c.name;
        } catch (const kiv::RZ_HttpRequest_Exception& e) {
            // The path entry is named as the caller gave it; a name that is no token is not echoed.
            std::string shown = c.name == ":path" ? ":path" : (c.name == "X-A" ? "X-A" : "(not a token)");
            // A bad name is replaced by a fixed text, so its line breaks do not get into the
            // message.
            EXPECT_NE(std::string(e.what()).find(": " + shown), std::string::npos) << e.what();
        }
    }
}

TEST(EnvelopeResponse, StatusKeepAliveAndShortBodies) {
    BasePacket answer;
    answer.version = 1;
    answer.requestId = 7;
    answer.buffer = {'o', 'k'};
    struct Case {
        std::string bytes;
        // 1 leaves the connection usable for the next call, while PACKET_COMPLETE_CLOSE also
        // completes the answer but ends the connection.
        int result;
        int32_t ret;
        std::string desc;
    } cases[] = {
        {answerWithFrame(answer, "keep-alive"), 1, 0, ""},
        {answerWithFrame(answer, "Keep-Alive"), 1, 0, ""},
        {answerWithFrame(answer, ""), kiv::PACKET_COMPLETE_CLOSE, 0, ""},
        {answerWithFrame(answer, "close"), kiv::PACKET_COMPLETE_CLOSE, 0, ""},
        {"HTTP/1.1 502 Bad Gateway\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\nupstream", 1,
         -99, "upstream"},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
         kiv::PACKET_COMPLETE_CLOSE, -99, "[ProxyProtocol::zogResponse] http body too short, len:3"},
    };
    for (const auto& c : cases) {
        RZ_NetWorkBuffer in;
        in.addBuffer(c.bytes.data(), c.bytes.size());
        BasePacket response;
        EXPECT_EQ(ProxyProtocol::zogResponse(in, response), c.result) << c.bytes;
        EXPECT_EQ(response.ret, c.ret);
        EXPECT_EQ(response.resultDesc, c.desc);
        // Only a decoded frame fills these fields; the failing answers carry no packet to compare.
        if (c.ret == 0) {
            EXPECT_EQ(response.requestId, 7);
            EXPECT_EQ(response.buffer, answer.buffer);
        }
        EXPECT_EQ(in.getContext(), nullptr);  // decoding state dropped after every answer
        EXPECT_TRUE(in.empty());
    }
}

TEST(EnvelopeResponse, AnswersBackToBackEachGetAFreshStateAndPiecesWait) {
    BasePacket first;
    first.version = 1;
    first.requestId = 1;
    BasePacket second = first;
    second.requestId = 2;
    // The first answer fails and has a header of its own, so any state carried into the second
    // would mix a failure with a success.
    const std::string bytes = "HTTP/1.1 502 Bad Gateway\r\nConnection: keep-alive\r\n"
                              "Content-Length: 4\r\nX-Only-First: 1\r\n\r\ndown" +
                              answerWithFrame(second, "keep-alive");
    RZ_NetWorkBuffer in;
    BasePacket response;
    // Byte by byte: nothing completes early.
    size_t fed = 0;
    // 0 is also the parser's request for more bytes, so the loop runs until the first answer is
    // complete.
    int result = 0;
    while (result == 0 && fed < bytes.size()) {
        // fed steps on with each byte and so marks where the unsent rest begins.
        in.addBuffer(bytes.data() + fed++, 1);
        result = ProxyProtocol::zogResponse(in, response);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(response.ret, -99);
    // The whole body is there, so the parser did not stop before its last byte.
    EXPECT_EQ(response.resultDesc, "down");
    // The rest goes into the same buffer, directly behind the first answer.
    in.addBuffer(bytes.data() + fed, bytes.size() - fed);
    BasePacket next;
    EXPECT_EQ(ProxyProtocol::zogResponse(in, next), 1);
    // The earlier -99 must not show up in the second result.
    EXPECT_EQ(next.ret, 0);
    EXPECT_EQ(next.requestId, 2);
}

TEST(EnvelopeResponse, CloseDelimitedBodyCompletesAtStreamEnd) {
    BasePacket answer;
    answer.version = 1;
    answer.requestId = 9;
    answer.buffer = {'z'};
    const std::vector<char> frame = kiv::test::encodeFrame(answer);
    // With neither a length nor chunks announced, only the end of the stream can end this body.
    std::string bytes = "HTTP/1.1 200 OK\r\n\r\n" + std::string(frame.begin(), frame.end());
    RZ_NetWorkBuffer in;
    in.addBuffer(bytes.data(), bytes.size());
    BasePacket response;
    // The whole frame has arrived, but the parser cannot know that no more bytes will follow.
    EXPECT_EQ(ProxyProtocol::zogResponse(in, response), 0);
    // Ending the stream completes the answer, and the connection is over with it.
    EXPECT_EQ(ProxyProtocol::zogStreamEnd(in, response), kiv::PACKET_COMPLETE_CLOSE);
    EXPECT_EQ(response.requestId, 9);
    EXPECT_EQ(response.buffer, answer.buffer);
    RZ_NetWorkBuffer untouched;  // nothing started: nothing to finish
    EXPECT_EQ(ProxyProtocol::zogStreamEnd(untouched, response), 0);
    RZ_NetWorkBuffer cut;  // a body of announced length cut short stays incomplete
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    cut.addBuffer(partial.data(), partial.size());
    EXPECT_EQ(ProxyProtocol::zogResponse(cut, response), 0);
    // Only 3 of the 10 announced bytes came, so the end of the stream must not turn them into an
    // answer.
    EXPECT_EQ(ProxyProtocol::zogStreamEnd(cut, response), 0);
}

TEST(EnvelopeResponse, CapsAndBrokenAnswersThrow) {
    // The first case is a header that grows without ending. The second announces one byte more
    // than 10485760 and is refused before any body arrives. The third is a complete 9-byte frame
    // whose string claims 50 bytes while three follow; its literal is split because the hex escape
    // would otherwise swallow the letters behind it.
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
        "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + std::string("\0\0\0\x09\x66\x32" "abc", 9),
    };
    for (const auto& c : cases) {
        RZ_NetWorkBuffer in;
        in.addBuffer(c.data(), c.size());
        BasePacket response;
        // Any exception will do here, and the shortened text keeps the 70000-byte header out of
        // the failure message.
        EXPECT_ANY_THROW(ProxyProtocol::zogResponse(in, response)) << c.substr(0, 40);
    }
}

TEST(PlainHttpProtocol, RequestBytesPassAndTheAnswerLandsInThePacket) {
    kiv::RZ_HttpRequest http;
    http.setRequestURL("http://h.example/q");
    BasePacket request;
    const std::string encoded = http.encode();
    // For plain HTTP the packet's buffer holds the finished request text, so the encoder has
    // nothing to add.
    request.buffer.assign(encoded.begin(), encoded.end());
    EXPECT_EQ(ProxyProtocol::httpRequest(request, nullptr), request.buffer);
    const std::string bytes = "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nX-A: 1\r\n"
                              "Content-Length: 2\r\n\r\nno";
    RZ_NetWorkBuffer in;
    in.addBuffer(bytes.data(), bytes.size());
    BasePacket response;
    // A 404 is still a complete answer at this level; judging the status is left to the caller.
    EXPECT_EQ(ProxyProtocol::httpResponse(in, response), 1);
    EXPECT_EQ(std::string(response.buffer.begin(), response.buffer.end()), "no");
    // The status code is stored as text under :status, next to the response headers in the same
    // map.
    EXPECT_EQ(response.status[":status"], "404");
    EXPECT_EQ(response.status["X-A"], "1");
    // The answer names no request, so the id stays 0.
    EXPECT_EQ(response.requestId, 0);
    EXPECT_EQ(in.getContext(), nullptr);
}

TEST(ProxyProtocolTypes, EachTypeNamesItsPair) {
    auto target = [](const ProxyProtocol::RequestEncoder& f) {
        // std::function objects cannot be compared, so the stored function pointer is taken out.
        // The type must match exactly, because target returns null for any other.
        return *f.target<std::vector<char> (*)(BasePacket&, kiv::Transceiver*)>();
    };
    EXPECT_EQ(target(ProxyProtocol::forType(0).requestFunc), &ProxyProtocol::binaryRequest);
    // A type without an entry of its own, here 7, gets the binary pair.
    EXPECT_EQ(target(ProxyProtocol::forType(7).requestFunc), &ProxyProtocol::binaryRequest);
    // Binary frames carry their length, so the end of the stream cannot complete one. The envelope
    // type checked last needs the function for bodies that end with the connection.
    EXPECT_FALSE(ProxyProtocol::forType(0).streamEndFunc);
    EXPECT_EQ(target(ProxyProtocol::forType(1).requestFunc), &ProxyProtocol::httpRequest);
    EXPECT_EQ(target(ProxyProtocol::forType(2).requestFunc), &ProxyProtocol::zogRequest);
    EXPECT_TRUE(ProxyProtocol::forType(2).streamEndFunc);
}

}  // namespace
