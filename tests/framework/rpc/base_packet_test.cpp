#include "framework/rpc/base_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/net/kiv_exception.h"

namespace {

using kiv::BasePacket;
using kiv::ProxyProtocol;
using kiv::RZ_NetWorkBuffer;

std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

BasePacket goodResponse(int32_t requestId, size_t bodySize = 0) {
    BasePacket p;
    p.version = 1;
    p.requestId = requestId;
    p.buffer.assign(bodySize, 'x');
    return p;
}

std::vector<char> frameOf(BasePacket packet) {
    return ProxyProtocol::binaryRequest(packet, nullptr);
}

TEST(BasePacketFrame, AllDefaultPacketIsTheBareLength) {
    BasePacket empty;
    EXPECT_EQ(frameOf(empty), bytes({0, 0, 0, 4}));
}

TEST(BasePacketFrame, RequestWritesOnlyItsFourFields) {
    BasePacket p;
    p.version = 1;
    p.requestId = 7;
    p.servantName = "A.B.C";
    p.funcName = "op";
    // tag 1 Char 1; tag 4 Char 7; tag 6 String1 "A.B.C"; tag 7 String1 "op".
    std::vector<char> body = bytes({0x10, 1, 0x40, 7, 0x66, 5, 'A', '.', 'B', '.', 'C', 0x76, 2,
                                    'o', 'p'});
    std::vector<char> expected = bytes({0, 0, 0, static_cast<int>(4 + body.size())});
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(frameOf(p), expected);
}

TEST(BasePacketFrame, EveryFieldRoundTrips) {
    BasePacket p;
    p.version = 1;
    p.packetType = 1;
    p.messageType = kiv::kMessageTypeDyed | kiv::kMessageTypeTrace;
    p.requestId = -5;
    p.ret = -99;
    p.servantName = "S";
    p.funcName = "F";
    p.buffer = {'\0', 'b', '\xff'};
    p.timeout = 3000;
    p.resultDesc = std::string(300, 'r');
    p.context = {{"k", "v"}};
    p.status = {{"SDK", "key"}};
    std::vector<char> frame = frameOf(p);
    kiv::ZelInputStream is(frame.data() + 4, frame.size() - 4);
    BasePacket back;
    back.readFrom(is);
    EXPECT_EQ(back.version, p.version);
    EXPECT_EQ(back.packetType, p.packetType);
    EXPECT_EQ(back.messageType, p.messageType);
    EXPECT_EQ(back.requestId, p.requestId);
    EXPECT_EQ(back.ret, p.ret);
    EXPECT_EQ(back.servantName, p.servantName);
    EXPECT_EQ(back.funcName, p.funcName);
    EXPECT_EQ(back.buffer, p.buffer);
    EXPECT_EQ(back.timeout, p.timeout);
    EXPECT_EQ(back.resultDesc, p.resultDesc);
    EXPECT_EQ(back.context, p.context);
    EXPECT_EQ(back.status, p.status);
    EXPECT_EQ(back.className(), "kiv::BasePacket");
}

// What one run of the parser over some input gives: the packets taken and the error, if any.
struct ParseOutcome {
    std::vector<int32_t> requestIds;
    std::string error;
    size_t left = 0;
    bool operator==(const ParseOutcome&) const = default;
};

// Feeds the pieces one after the other and calls the parser until it asks for more.
ParseOutcome parsePieces(const std::vector<std::vector<char>>& pieces) {
    RZ_NetWorkBuffer in;
    ParseOutcome outcome;
    try {
        for (const auto& piece : pieces) {
            in.addBuffer(piece);
            for (;;) {
                BasePacket packet;
                if (ProxyProtocol::binaryResponse(in, packet) != RZ_NetWorkBuffer::PACKET_COMPLETE)
                    break;
                outcome.requestIds.push_back(packet.requestId);
            }
        }
    } catch (const kiv::ZelDecodeException& e) {
        outcome.error = e.what();
    }
    outcome.left = in.length();
    return outcome;
}

std::vector<char> concat(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

BasePacket responseWith(std::function<void(BasePacket&)> change) {
    BasePacket p = goodResponse(3);
    change(p);
    return p;
}

// A failing frame is not consumed.
constexpr size_t kAll = ~size_t(0);

struct ParseCase {
    const char* name;
    std::vector<char> input;
    ParseOutcome expected;
};

std::vector<ParseCase> parseCases() {
    std::vector<char> hundred = frameOf(goodResponse(9, 90));
    hundred.resize(100);  // the length still says the real size
    std::vector<char> big = frameOf(goodResponse(9, 200));
    std::vector<char> badHead = frameOf(responseWith([](BasePacket& p) {
        p.version = 0;
        p.buffer.assign(200, 'y');
    }));
    return {
        {"three bytes", bytes({0, 0, 0}), {{}, "", 3}},
        {"length 4", bytes({0, 0, 0, 4}), {{}, "packet length too long or too short,len:4", 4}},
        {"length 10485761", bytes({0, 0xA0, 0, 1, 0}),
         {{}, "packet length too long or too short,len:10485761", 5}},
        {"version 2", frameOf(responseWith([](BasePacket& p) { p.version = 2; })),
         {{}, "version not correct, version:2", kAll}},
        {"packetType 1", frameOf(responseWith([](BasePacket& p) { p.packetType = 1; })),
         {{}, "packettype not correct, packettype:1", kAll}},
        {"ret -100", frameOf(responseWith([](BasePacket& p) { p.ret = -100; })),
         {{}, "response value not correct, value:-100", kAll}},
        {"ret -99", frameOf(responseWith([](BasePacket& p) { p.ret = -99; })), {{3}, "", 0}},
        {"19 of a longer frame", std::vector<char>(big.begin(), big.begin() + 19), {{}, "", 19}},
        {"20 of a frame with version 0", std::vector<char>(badHead.begin(), badHead.begin() + 20),
         {{}, "version not correct, version:0", 20}},
        {"two frames", concat(frameOf(goodResponse(1)), frameOf(goodResponse(2))), {{1, 2}, "", 0}},
        {"a frame and a half", concat(frameOf(goodResponse(1)), std::vector<char>(big.begin(), big.begin() + 10)),
         {{1}, "", 10}},
    };
}

TEST(BinaryResponseParser, TableWholeAndInEveryTwoPieceSplit) {
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        ParseOutcome whole = parsePieces({c.input});
        ParseOutcome expected = c.expected;
        if (expected.left == kAll) expected.left = c.input.size();
        EXPECT_EQ(whole, expected);
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            std::vector<char> first(c.input.begin(), c.input.begin() + cut);
            std::vector<char> second(c.input.begin() + cut, c.input.end());
            ParseOutcome split = parsePieces({first, second});
            // The error stops the feeding, so only packets and error must agree.
            EXPECT_EQ(split.requestIds, whole.requestIds) << "cut at " << cut;
            EXPECT_EQ(split.error, whole.error) << "cut at " << cut;
        }
    }
}

TEST(BinaryResponseParser, NineteenBytesAreNotDecoded) {
    // The 19 bytes hold a version 0 header, but the early check needs 20.
    std::vector<char> frame = frameOf(responseWith([](BasePacket& p) {
        p.version = 0;
        p.buffer.assign(200, 'y');
    }));
    RZ_NetWorkBuffer in;
    in.addBuffer(frame.data(), 19);
    BasePacket packet;
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, packet), 0);
    EXPECT_EQ(in.length(), 19u);
}

TEST(BinaryResponseParser, CodecErrorInsideTheFrameIsADecodeError) {
    // Tag 6 says a 200-byte string in a 7-byte frame body.
    std::vector<char> frame = bytes({0, 0, 0, 11, 0x10, 1, 0x67, 0, 0, 0, static_cast<char>(200)});
    RZ_NetWorkBuffer in;
    in.addBuffer(frame);
    BasePacket packet;
    EXPECT_THROW(ProxyProtocol::binaryResponse(in, packet), kiv::ZelDecodeException);
    EXPECT_EQ(in.length(), frame.size());
}

TEST(BinaryResponseParser, BoundedParserMovesOnlyTheUpperLimit) {
    // Only the length prefix and a valid early header: the frame is still arriving.
    std::vector<char> head = frameOf(responseWith([](BasePacket& p) { p.buffer.assign(64, 'z'); }));
    auto withLength = [&](uint32_t length) {
        std::vector<char> frame = head;
        frame[0] = static_cast<char>(length >> 24);
        frame[1] = static_cast<char>(length >> 16);
        frame[2] = static_cast<char>(length >> 8);
        frame[3] = static_cast<char>(length);
        return frame;
    };
    const ProxyProtocol::ResponseParser bounded = ProxyProtocol::binaryResponseWithin(209715200);
    struct Row {
        uint32_t length;
        bool defaultRefuses;
        bool boundedRefuses;
    };
    for (const Row& row : {Row{10485760, false, false}, Row{10485761, true, false},
                           Row{209715200, true, false}, Row{209715201, true, true},
                           Row{4, true, true}}) {
        const std::vector<char> frame = withLength(row.length);
        RZ_NetWorkBuffer a;
        a.addBuffer(frame);
        RZ_NetWorkBuffer b;
        b.addBuffer(frame);
        BasePacket packet;
        if (row.defaultRefuses) {
            EXPECT_THROW(ProxyProtocol::binaryResponse(a, packet), kiv::ZelDecodeException) << row.length;
        } else {
            EXPECT_EQ(ProxyProtocol::binaryResponse(a, packet), 0) << row.length;
        }
        if (row.boundedRefuses) {
            try {
                bounded(b, packet);
                ADD_FAILURE() << row.length;
            } catch (const kiv::ZelDecodeException& e) {
                EXPECT_NE(std::string(e.what()).find("packet length too long or too short,len:" +
                                                     std::to_string(row.length)),
                          std::string::npos);
            }
        } else {
            EXPECT_EQ(bounded(b, packet), 0) << row.length;
        }
        EXPECT_EQ(b.length(), frame.size());
    }
}

TEST(ReturnCodeSelection, CodeToExceptionAndText) {
    struct Row {
        int32_t code;
        std::function<void(int32_t)> expectThrow;
        std::string text;
    };
    auto expectType = []<typename E>(E*) {
        return [](int32_t code) { EXPECT_THROW(kiv::raiseForReturnCode(code, "d"), E) << code; };
    };
    std::vector<Row> rows = {
        {-1, expectType((kiv::KivServerDecodeException*)nullptr), "server decode exception: ret:-1 msg:d"},
        {-2, expectType((kiv::KivServerEncodeException*)nullptr), "server encode exception: ret:-2 msg:d"},
        {-3, expectType((kiv::KivServerNoFuncException*)nullptr), "server function mismatch exception: ret:-3 msg:d"},
        {-4, expectType((kiv::KivServerNoServantException*)nullptr), "server servant mismatch exception: ret:-4 msg:d"},
        {-5, expectType((kiv::KivServerUnknownException*)nullptr), "server unknown exception: ret:-5 msg:d"},
        {-6, expectType((kiv::KivServerQueueTimeoutException*)nullptr), "server queue timeout exception: ret:-6 msg:d"},
        {-7, expectType((kiv::KivServerUnknownException*)nullptr), "server unknown exception: ret:-7 msg:d"},
        {-9, expectType((kiv::KivServerQueueTimeoutException*)nullptr), "server connection lost: ret:-9 msg:d"},
        {-99, expectType((kiv::KivServerUnknownException*)nullptr), "server unknown exception: ret:-99 msg:d"},
        {5, expectType((kiv::KivServerUnknownException*)nullptr), "server unknown exception: ret:5 msg:d"},
    };
    EXPECT_NO_THROW(kiv::raiseForReturnCode(0, "d"));
    for (const Row& row : rows) {
        row.expectThrow(row.code);
        try {
            kiv::raiseForReturnCode(row.code, "d");
        } catch (const kiv::KivException& e) {
            EXPECT_EQ(std::string(e.what()), row.text);
        }
    }
}

}  // namespace

namespace {

TEST(BinaryResponseParser, EarlyCheckIgnoresAFieldCutByTheWindow) {
    // Wide header fields push ret past byte 20; the frame is valid and must not be refused
    // while it arrives.
    BasePacket p = goodResponse(0x12345678, 100);
    p.messageType = 0x7FFF0000;
    p.ret = 0x7FFF0000;
    std::vector<char> frame = frameOf(p);
    RZ_NetWorkBuffer in;
    in.addBuffer(frame.data(), 20);
    BasePacket early;
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, early), 0);
    in.addBuffer(frame.data() + 20, frame.size() - 20);
    BasePacket full;
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, full), 1);
    EXPECT_EQ(full.ret, 0x7FFF0000);
}

}  // namespace
