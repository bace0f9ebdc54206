/*
 * Checks the wire form of BasePacket and how ProxyProtocol reads it back from a receive buffer.
 * frameOf turns packets into frames, which the tests compare with literal bytes or cut into pieces
 * and feed through parsePieces and receiveLikeTheClient. Both helpers keep one buffer across the
 * pieces, so what one call leaves unread is part of the next call's input. The second also carries
 * a PendingBody, which must be filled and reset before the parser may read that buffer again. A
 * separate table covers the exceptions and texts of raiseForReturnCode.
 */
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

// Takes ints so that values above 127, such as 0xA0, can be listed without a narrowing error; the
// cast cuts each one to a byte.
std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Version 1 is enough to pass the parser's header checks, because packetType and ret keep their
// accepted defaults. Tests can then spoil one field at a time.
BasePacket goodResponse(int32_t requestId, size_t bodySize = 0) {
    BasePacket p;
    p.version = 1;
    p.requestId = requestId;
    p.buffer.assign(bodySize, 'x');
    return p;
}

// The packet is taken by value because binaryRequest wants a non-const reference. Const packets
// can be encoded this way, and the caller's packet stays as it was.
std::vector<char> frameOf(BasePacket packet) {
    return ProxyProtocol::binaryRequest(packet, nullptr);
}

TEST(BasePacketFrame, AllDefaultPacketIsTheBareLength) {
    BasePacket empty;
    // Fields at their defaults are left out, and the length counts its own four bytes, so the
    // value is 4 and not 0.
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
    // The body has 15 bytes: 2 for version, 2 for requestId, 7 for the servant name and 4 for the
    // function name. With the prefix the length is 19.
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
    // The zero byte and 0xff show that the body is carried by count and not as text.
    p.buffer = {'\0', 'b', '\xff'};
    p.timeout = 3000;
    // 300 characters do not fit a one-byte length, so this string needs the form with the wider
    // length.
    p.resultDesc = std::string(300, 'r');
    p.context = {{"k", "v"}};
    p.status = {{"SDK", "key"}};
    std::vector<char> frame = frameOf(p);
    // readFrom decodes fields only, so the four length bytes are stepped over and taken off the
    // size.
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
    // Stays empty unless the parser threw a ZelDecodeException.
    std::string error;
    // Bytes still in the buffer at the end: an unfinished frame, or a refused one with whatever
    // arrived behind it.
    size_t left = 0;
    // Compares all three members, so a single EXPECT_EQ checks packets, error and leftover
    // together.
    bool operator==(const ParseOutcome&) const = default;
};

// Feeds the pieces one after the other and calls the parser until it asks for more.
ParseOutcome parsePieces(const std::vector<std::vector<char>>& pieces) {
    // Lives across all pieces, so a frame begun in one piece can be completed by the next.
    RZ_NetWorkBuffer in;
    ParseOutcome outcome;
    try {
        for (const auto& piece : pieces) {
            in.addBuffer(piece);
            for (;;) {
                // A new packet for each attempt keeps fields of an earlier frame, or of a
                // half-read one, out of the next result.
                BasePacket packet;
                if (ProxyProtocol::binaryResponse(in, packet) != RZ_NetWorkBuffer::PACKET_COMPLETE)
                    break;
                outcome.requestIds.push_back(packet.requestId);
            }
        }
    } catch (const kiv::ZelDecodeException& e) {
        // The exception leaves both loops, so later pieces are never added. Packets taken before
        // it stay in requestIds.
        outcome.error = e.what();
    }
    // Read after the catch, so the leftover is known for a refused frame too.
    outcome.left = in.length();
    return outcome;
}

std::vector<char> concat(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starts from a valid response with request id 3, which is why the accepted "ret -99" row expects
// the id list {3}.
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
    // Used only for its first 19 and first 10 bytes; the 200-byte body makes sure that both are
    // far from a whole frame.
    std::vector<char> big = frameOf(goodResponse(9, 200));
    std::vector<char> badHead = frameOf(responseWith([](BasePacket& p) {
        p.version = 0;
        p.buffer.assign(200, 'y');
    }));
    // Each expected outcome lists the ids, the error text and the bytes left. The oversized length
    // is 0x00A00001, or 10485761, one above the highest length the default parser takes; its fifth
    // byte only shows that nothing is consumed. The 19 and 20 byte rows lie on either side of the
    // early header check: 19 bytes just wait, while 20 are enough to refuse version 0.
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
        // kAll stands for the full input size, which the table cannot write as a number for frames
        // built by the encoder.
        if (expected.left == kAll) expected.left = c.input.size();
        EXPECT_EQ(whole, expected);
        // Both ends are included, so an empty first piece and an empty second piece are tried as
        // well.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            std::vector<char> first(c.input.begin(), c.input.begin() + cut);
            std::vector<char> second(c.input.begin() + cut, c.input.end());
            // The bytes left can differ from the whole run. For the oversized length, a cut at 4
            // may stop the feeding with 4 bytes in the buffer instead of 5.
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
        // The long body makes the frame much longer than 20 bytes, so an answer at this point
        // could come only from the early check.
        p.buffer.assign(200, 'y');
    }));
    RZ_NetWorkBuffer in;
    in.addBuffer(frame.data(), 19);
    BasePacket packet;
    // 0 asks for more bytes, and the buffer must keep the ones it has.
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, packet), 0);
    EXPECT_EQ(in.length(), 19u);
}

TEST(BinaryResponseParser, CodecErrorInsideTheFrameIsADecodeError) {
    // Tag 6 says a 200-byte string in a 7-byte frame body.
    std::vector<char> frame = bytes({0, 0, 0, 11, 0x10, 1, 0x67, 0, 0, 0, static_cast<char>(200)});
    // All 11 bytes are there, 4 of prefix and 7 of body, so the parser does not wait but decodes
    // the whole frame. The string then asks for more than the frame holds, and this has to surface
    // as the same exception type as a bad header.
    RZ_NetWorkBuffer in;
    in.addBuffer(frame);
    BasePacket packet;
    EXPECT_THROW(ProxyProtocol::binaryResponse(in, packet), kiv::ZelDecodeException);
    // The refused frame is still in the buffer in full.
    EXPECT_EQ(in.length(), frame.size());
}

TEST(BinaryResponseParser, BoundedParserMovesOnlyTheUpperLimit) {
    // Only the length prefix and a valid early header: the frame is still arriving.
    std::vector<char> head = frameOf(responseWith([](BasePacket& p) { p.buffer.assign(64, 'z'); }));
    // Overwrites the prefix, highest byte first, and leaves the rest alone. The claimed length
    // then has nothing to do with the bytes that really arrived.
    auto withLength = [&](uint32_t length) {
        std::vector<char> frame = head;
        frame[0] = static_cast<char>(length >> 24);
        frame[1] = static_cast<char>(length >> 16);
        frame[2] = static_cast<char>(length >> 8);
        frame[3] = static_cast<char>(length);
        return frame;
    };
    // The bound is inclusive: a length of exactly 209715200 is still accepted.
    const ProxyProtocol::ResponseParser bounded = ProxyProtocol::binaryResponseWithin(209715200);
    struct Row {
        uint32_t length;
        bool defaultRefuses;
        bool boundedRefuses;
    };
    // The lengths sit in pairs on both sides of each limit. 10485760 passes both parsers and
    // 10485761 only the bounded one; 209715200 still passes that one and 209715201 neither. Length
    // 4 is refused by both, so the lower limit has not moved.
    for (const Row& row : {Row{10485760, false, false}, Row{10485761, true, false},
                           Row{209715200, true, false}, Row{209715201, true, true},
                           Row{4, true, true}}) {
        const std::vector<char> frame = withLength(row.length);
        // Each parser gets its own buffer, so neither can disturb what the other reads.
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
            // Caught by hand instead of with EXPECT_THROW, because the text must name the refused
            // length.
            try {
                bounded(b, packet);
                // Reached only if the parser did not throw.
                ADD_FAILURE() << row.length;
            } catch (const kiv::ZelDecodeException& e) {
                EXPECT_NE(std::string(e.what()).find("packet length too long or too short,len:" +
                                                     std::to_string(row.length)),
                          std::string::npos);
            }
        } else {
            EXPECT_EQ(bounded(b, packet), 0) << row.length;
        }
        // Holds in both branches: neither a refused frame nor a waiting one is taken from the
        // buffer.
        EXPECT_EQ(b.length(), frame.size());
    }
}

TEST(ReturnCodeSelection, CodeToExceptionAndText) {
    struct Row {
        int32_t code;
        // Hides the exception type behind a plain function, so rows that expect different types
        // fit into one vector.
        std::function<void(int32_t)> expectThrow;
        std::string text;
    };
    // E is deduced from the pointer argument, which is null and never dereferenced; it only
    // carries the type. The returned function makes the check for that type.
    auto expectType = []<typename E>(E*) {
        return [](int32_t code) { EXPECT_THROW(kiv::raiseForReturnCode(code, "d"), E) << code; };
    };
    // Codes without an entry of their own, here -7 and 5, end as the unknown exception with the
    // code in the text. -9 shares its type with -6 but has a different text, so type and text are
    // checked separately.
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
    // 0 means success and must return normally.
    EXPECT_NO_THROW(kiv::raiseForReturnCode(0, "d"));
    for (const Row& row : rows) {
        row.expectThrow(row.code);
        try {
            // Raised a second time, since EXPECT_THROW does not hand over the exception whose text
            // is needed here.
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
    // 4 bytes of length, 2 for version and 5 for each of the three wide integers make 21, so a
    // window of 20 cuts the last byte of ret.
    in.addBuffer(frame.data(), 20);
    BasePacket early;
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, early), 0);
    in.addBuffer(frame.data() + 20, frame.size() - 20);
    BasePacket full;
    EXPECT_EQ(ProxyProtocol::binaryResponse(in, full), 1);
    // With the missing byte in place the large positive value is read whole and accepted.
    EXPECT_EQ(full.ret, 0x7FFF0000);
}

}  // namespace

namespace {

// A reply with every field around a body large enough to be received in place.
BasePacket largeReply(int32_t requestId, size_t bodySize) {
    BasePacket p = goodResponse(requestId);
    p.servantName = "App.Server.Obj";
    p.funcName = "big";
    p.buffer.resize(bodySize);
    // The pattern runs through all 256 byte values before it repeats, so a lost, doubled or
    // shifted stretch of the body shows up in the comparison.
    for (size_t i = 0; i < bodySize; ++i) p.buffer[i] = static_cast<char>(i * 7);
    // These later fields are written behind the body and give the frame a tail that must be
    // decoded after it.
    p.timeout = 3000;
    p.resultDesc = "done";
    p.context = {{"k", "v"}};
    p.status = {{"s", "t"}};
    return p;
}

// What the client's connection does with arriving pieces: the parser first, a large body
// received in place once its head is there. Each complete packet comes back as its frame.
struct ClientOutcome {
    // Encoded again instead of kept as packets, so they can be compared byte for byte with what
    // was sent.
    std::vector<std::vector<char>> frames;
    // Counts the bodies that were started in place, to tell that path from the parser's.
    size_t inPlace = 0;
};

ClientOutcome receiveLikeTheClient(const std::vector<std::vector<char>>& pieces) {
    RZ_NetWorkBuffer in;
    kiv::PendingBody pending;
    ClientOutcome outcome;
    for (const auto& piece : pieces) {
        in.addBuffer(piece);
        for (;;) {
            // This check has to come first. While a body is pending, the buffer holds the rest of
            // that frame, and the parser would take its bytes for a length prefix.
            if (pending.active()) {
                // False means that body or tail is still incomplete, so the next piece is needed.
                if (!ProxyProtocol::fillBinaryBody(in, pending)) break;
                outcome.frames.push_back(frameOf(*pending.response));
                // Reset only after the response has been encoded, because it is reached through
                // pending. From here on the parser may read the buffer again.
                pending.reset();
                // The same piece may already hold the next frame.
                continue;
            }
            BasePacket packet;
            // Trying the parser first means that a frame which is already complete is never
            // received in place.
            if (ProxyProtocol::binaryResponse(in, packet) == RZ_NetWorkBuffer::PACKET_COMPLETE) {
                outcome.frames.push_back(frameOf(packet));
                continue;
            }
            if (!ProxyProtocol::beginBinaryBody(in, ProxyProtocol::kMaxFrameLength, pending)) break;
            // No break here: the next round at once moves the body bytes that came with the head.
            ++outcome.inPlace;
        }
    }
    // Holds for inputs made of whole frames; a leftover would mean that one path misjudged where a
    // frame ends.
    EXPECT_EQ(in.length(), 0u);
    return outcome;
}

// The cuts are offsets from the start of the input, ascending and not beyond its end. Ten bytes
// with cuts {4, 7} give pieces of 4, 3 and 3 bytes; no cuts give the whole input as one piece.
std::vector<std::vector<char>> cutAt(const std::vector<char>& all, std::vector<size_t> cuts) {
    std::vector<std::vector<char>> pieces;
    size_t from = 0;
    cuts.push_back(all.size());
    for (size_t cut : cuts) {
        pieces.emplace_back(all.begin() + from, all.begin() + cut);
        from = cut;
    }
    return pieces;
}

TEST(BinaryBodyInPlace, FrameAroundTheBodyIsTheFrameInThreePieces) {
    // Covers a large body with fields behind it, an empty body with fields behind it, and an empty
    // body with nothing behind it.
    for (BasePacket packet : {largeReply(5, 100000), largeReply(6, 0), goodResponse(7)}) {
        std::vector<char> head;
        std::vector<char> tail;
        ProxyProtocol::binaryFrameAroundBody(packet, head, tail);
        EXPECT_EQ(concat(concat(head, packet.buffer), tail), frameOf(packet));
    }
}

TEST(BinaryBodyInPlace, LargeBodyArrivingInAnyPiecesDecodesAsTheWholeFrame) {
    const BasePacket reply = largeReply(11, 300000);
    const std::vector<char> frame = frameOf(reply);
    std::vector<char> head;
    std::vector<char> tail;
    ProxyProtocol::binaryFrameAroundBody(reply, head, tail);
    // The head ends where the first body byte begins, so its size is also an offset into the
    // frame; the tail's start is counted from the end.
    const size_t bodyStart = head.size();
    const size_t tailStart = frame.size() - tail.size();
    const std::vector<char> small = frameOf(goodResponse(12, 10));
    // inPlace is 0 where the frame is complete before its body can be started: when it comes
    // whole, or when the first piece ends one byte short of the head and the second brings the
    // rest. A piece ending exactly at bodyStart is enough to start, even with no body byte yet. In
    // the joined row, one piece ends the large frame and begins the small one.
    struct Row {
        const char* name;
        std::vector<char> input;
        std::vector<size_t> cuts;
        size_t inPlace;
    } rows[] = {
        {"whole", frame, {}, 0},
        {"one read chunk, then the rest", frame, {16384}, 1},
        {"the length alone, then some body", frame, {4, 5000}, 1},
        {"head cut, then whole", frame, {bodyStart - 1}, 0},
        {"head cut, then some body", frame, {bodyStart - 1, bodyStart + 100}, 1},
        {"head exactly", frame, {bodyStart}, 1},
        {"one body byte", frame, {bodyStart + 1}, 1},
        {"body in three, tail cut", frame, {bodyStart + 10, tailStart - 10, tailStart + 3}, 1},
        {"all but the last byte", frame, {frame.size() - 1}, 1},
        {"a small frame joined behind", concat(frame, small), {20000, frame.size() + 5}, 1},
        {"behind a small frame", concat(small, frame), {small.size() + 100}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientOutcome outcome = receiveLikeTheClient(cutAt(row.input, row.cuts));
        EXPECT_EQ(outcome.inPlace, row.inPlace);
        std::vector<char> joined;
        for (const auto& f : outcome.frames) joined = concat(joined, f);
        // Equal bytes mean that no frame was lost, changed or put out of order.
        EXPECT_EQ(joined, row.input);
    }
}

TEST(BinaryBodyInPlace, FramesTheParserJudgesAreLeftToIt) {
    auto startsInPlace = [](const std::vector<char>& arrived, uint32_t bound) {
        RZ_NetWorkBuffer in;
        in.addBuffer(arrived);
        kiv::PendingBody pending;
        const bool started = ProxyProtocol::beginBinaryBody(in, bound, pending);
        // The return value and the state of pending must tell the same story, since the receive
        // loop relies on both.
        EXPECT_EQ(started, pending.active());
        if (!started) {
            // A declined start must leave every byte, because the parser reads the frame from its
            // beginning.
            EXPECT_EQ(in.length(), arrived.size());
        }
        return started;
    };
    auto firstBytes = [](const std::vector<char>& frame, size_t n) {
        return std::vector<char>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const std::vector<char> large = frameOf(largeReply(1, 200000));
    EXPECT_TRUE(startsInPlace(firstBytes(large, 5000), ProxyProtocol::kMaxFrameLength));
    // Over the bound; already whole; too small to be worth it.
    EXPECT_FALSE(startsInPlace(firstBytes(large, 5000), 100000));
    EXPECT_FALSE(startsInPlace(large, ProxyProtocol::kMaxFrameLength));
    EXPECT_FALSE(startsInPlace(firstBytes(frameOf(largeReply(1, 60000)), 5000),
                               ProxyProtocol::kMaxFrameLength));
    // Fields before the body longer than the window looked at.
    BasePacket longName = largeReply(1, 200000);
    // The name alone is 5000 bytes, while 8000 have arrived. The start of the body is therefore
    // there, and the refusal comes from the window and not from missing data.
    longName.servantName.assign(5000, 'n');
    EXPECT_FALSE(startsInPlace(firstBytes(frameOf(longName), 8000), ProxyProtocol::kMaxFrameLength));
    // A body count that runs past the frame's end: the whole decode refuses it later.
    std::vector<char> overlong = firstBytes(large, 5000);
    // The third prefix byte counts in steps of 256 and is not zero here, so nothing needs
    // borrowing. The tail is shorter than 256 bytes, so the unchanged body count of 200000 now
    // ends past the shortened frame.
    overlong[2] = static_cast<char>(static_cast<unsigned char>(overlong[2]) - 1);  // 256 bytes shorter
    EXPECT_FALSE(startsInPlace(overlong, ProxyProtocol::kMaxFrameLength));
    // A bad header is refused as the parser refuses it.
    BasePacket version2 = largeReply(1, 200000);
    version2.version = 2;
    RZ_NetWorkBuffer in;
    // The body is far from complete, so the version is judged from the head alone.
    in.addBuffer(firstBytes(frameOf(version2), 5000));
    kiv::PendingBody pending;
    EXPECT_THROW(ProxyProtocol::beginBinaryBody(in, ProxyProtocol::kMaxFrameLength, pending),
                 kiv::ZelDecodeException);
}

TEST(BinaryBodyInPlace, OnlyBinaryParsersHaveAFrameBound) {
    // A bound is found only for the binary parsers themselves. The last check wraps the same
    // parser in a lambda and gets 0, as the envelope parser does: what counts is the function
    // held, not what it ends up calling.
    EXPECT_EQ(ProxyProtocol::binaryFrameBound(&ProxyProtocol::binaryResponse),
              ProxyProtocol::kMaxFrameLength);
    EXPECT_EQ(ProxyProtocol::binaryFrameBound(ProxyProtocol::binaryResponseWithin(209715200)),
              209715200u);
    EXPECT_EQ(ProxyProtocol::binaryFrameBound(&ProxyProtocol::zogResponse), 0u);
    EXPECT_EQ(ProxyProtocol::binaryFrameBound(ProxyProtocol::ResponseParser(
                  [](RZ_NetWorkBuffer& in, BasePacket& p) { return ProxyProtocol::binaryResponse(in, p); })),
              0u);
}

}  // namespace
