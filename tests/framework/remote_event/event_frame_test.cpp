// The event frame: writing, cutting frames out of a receive buffer, correlation by seqId.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/net/rz_network_buffer.h"
#include "tests/framework/remote_event/remote_event_test_util.h"
#include "framework/rpc/base_packet.h"

namespace {

using Builder = kiv::RemoteAsyncEventBuilder;

// Checks how an event becomes a length-prefixed frame, how frames are cut out of a receive buffer,
// and how a seqId becomes a request id. The tests put bytes into an RZ_NetWorkBuffer and run
// parse(), which returns a status and fills a BasePacket; a length out of bounds is thrown
// instead. The buffer carries the state between calls: a complete frame is taken out, otherwise
// its bytes stay. The last test rebuilds events from body bytes.
std::string lengthBytes(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string frameWithSeqId(const std::string& seqId) {
    kiv::EventPtr event = kiv::createEvent(kiv::EN_HEART_BEAT, "", "");
    event->setSeqId(seqId);
    return Builder::makeRemoteEventBuffer(event);
}

int parse(kiv::RZ_NetWorkBuffer& in, kiv::BasePacket& packet) {
    return Builder::eventRpcResponse(in, packet);
}

TEST(EventFrame, LengthPrefixCoversTheFrame) {
    kiv::EventPtr event = kiv::createEvent(kiv::EN_SUBSCRIBE, "", "");
    const std::vector<char> encoded = event->encode();
    const std::string frame = Builder::makeRemoteEventBuffer(event);
    ASSERT_EQ(frame.size(), encoded.size() + 4);
    // The prefix is big-endian and counts its own four bytes: a 20-byte body gives 24, sent as 00
    // 00 00 18.
    EXPECT_EQ(frame.substr(0, 4), lengthBytes(static_cast<uint32_t>(frame.size())));
    EXPECT_THROW(Builder::makeRemoteEventBuffer(kiv::EventPtr()), std::exception);
}

TEST(EventFrame, IncompleteInputIsLeftAlone) {
    const std::string frame = frameWithSeqId("S_3");
    // Three bytes are too few to read the length; at one byte short the length is known but the
    // body is not whole. Either way the bytes must stay, so the next read can be appended and
    // parsed again.
    for (size_t cut : {size_t{3}, frame.size() - 1}) {
        kiv::RZ_NetWorkBuffer in;
        in.addBuffer(frame.data(), cut);
        kiv::BasePacket packet;
        EXPECT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_INCOMPLETE);
        EXPECT_EQ(in.length(), cut);
    }
}

TEST(EventFrame, LengthBounds) {
    {
        kiv::RZ_NetWorkBuffer in;
        in.addBuffer(lengthBytes(4).data(), 4);
        kiv::BasePacket packet;
        // A stale id is planted so the check below proves that parse() resets it to 0 when the
        // frame has no body.
        packet.requestId = 5;
        EXPECT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_COMPLETE);
        EXPECT_TRUE(packet.buffer.empty());
        EXPECT_EQ(packet.requestId, 0);
        EXPECT_EQ(in.length(), 0u);
    }
    {
        // The largest frame is taken once complete: a body of heads at tag 1 (no header).
        const uint32_t largest = Builder::kMaxFrameLength;
        EXPECT_EQ(largest, 104857600u);
        std::string frame = lengthBytes(largest);
        frame.resize(largest, '\x1C');
        kiv::RZ_NetWorkBuffer in;
        in.addBuffer(frame.data(), frame.size() - 1);
        kiv::BasePacket packet;
        EXPECT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_INCOMPLETE);
        // The frame's first byte stands in for its last: 104857600 is 0x06400000, so 0x06 arrives
        // instead of 0x1C. The body is checked by size alone.
        in.addBuffer(frame.data(), 1);
        EXPECT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_COMPLETE);
        EXPECT_EQ(packet.buffer.size(), largest - 4u);
    }
    // Both limits are missed by one, at 3 and 104857601. 0xFFFFFFFF shows the length is unsigned,
    // as the message must print 4294967295 and not -1. Only the prefix is supplied, so the refusal
    // must not wait for a body.
    for (uint32_t bad : {0u, 3u, 104857601u, 0xFFFFFFFFu}) {
        kiv::RZ_NetWorkBuffer in;
        in.addBuffer(lengthBytes(bad).data(), 4);
        kiv::BasePacket packet;
        try {
            parse(in, packet);
            ADD_FAILURE() << bad;
        } catch (const kiv::RZ_Exception& error) {
            EXPECT_EQ(std::string(error.what()),
                      "packet length too long or too short,len:" + std::to_string(bad));
        }
        EXPECT_EQ(in.length(), 4u);
    }
}

TEST(EventFrame, TwoFramesInOneRead) {
    const std::string first = frameWithSeqId("S_1");
    const std::string second = frameWithSeqId("S_2");
    const std::string both = first + second;
    kiv::RZ_NetWorkBuffer in;
    in.addBuffer(both.data(), both.size());
    kiv::BasePacket packet;
    ASSERT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_COMPLETE);
    EXPECT_EQ(packet.requestId, 1);
    EXPECT_EQ(in.length(), second.size());
    ASSERT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_COMPLETE);
    EXPECT_EQ(packet.requestId, 2);
    // The same packet serves both calls, so its buffer must be replaced, not appended to; it holds
    // the body without the prefix.
    EXPECT_EQ(std::string(packet.buffer.begin(), packet.buffer.end()), second.substr(4));
    EXPECT_EQ(in.length(), 0u);
}

TEST(EventFrame, OnlyOurSeqIdsCorrelate) {
    const std::pair<std::string, int32_t> table[] = {
        {"S_25", 25}, {"S_0x1A", 26}, {"S_", 0}, {"17", 0}, {"0x11", 0},
        {"abc", 0},   {"S_abc", 0},   {"", 0},   {"s_5", 0}, {"S_7x", 7},
        {"S_4294967295", -1},  // a negative request id travels as its unsigned text
    };
    // The S_ prefix is case-sensitive and the number may be hex: S_0x1A gives 26. S_7x stops at
    // the x and gives 7, and text without a usable number gives 0, yet its frame is still
    // complete.
    for (const auto& [seqId, expected] : table) {
        SCOPED_TRACE(seqId);
        EXPECT_EQ(Builder::requestIdOfSeqId(seqId), expected);
        const std::string frame = frameWithSeqId(seqId);
        kiv::RZ_NetWorkBuffer in;
        in.addBuffer(frame.data(), frame.size());
        kiv::BasePacket packet;
        ASSERT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_COMPLETE);
        EXPECT_EQ(packet.requestId, expected);
    }
}

TEST(EventFrame, CorruptHeaderIsInvalid) {
    // Tag 0 announces a 16-byte vector that is not there.
    const std::vector<char> body = remote_event_test::unhex("0D 00 10 01 02");
    const std::string frame =
        lengthBytes(static_cast<uint32_t>(body.size() + 4)) + std::string(body.begin(), body.end());
    remote_event_test::LogCapture log;
    kiv::RZ_NetWorkBuffer in;
    in.addBuffer(frame.data(), frame.size());
    kiv::BasePacket packet;
    // An unreadable header is returned as invalid and logged, not thrown as a bad length is. All
    // nine bytes stay in the buffer, so parsing again would meet the same frame.
    EXPECT_EQ(parse(in, packet), kiv::RZ_NetWorkBuffer::PACKET_INVALID);
    EXPECT_EQ(in.length(), frame.size());
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "packet err:5|ret=-1"));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "exception:"));
}

TEST(EventFrame, RebuildFailuresGiveAnEmptyHandle) {
    remote_event_test::LogCapture log;
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(int32_t{16}, 1);  // no type
    os.write(std::vector<char>(), 2);
    os.write(std::vector<char>(), 3);
    const std::vector<char> unknown = os.takeBuffer();
    // Id 16 has no event type, so well-formed fields still can't become an event. The caller gets
    // a null handle, not an exception, and must test it before use.
    EXPECT_TRUE(Builder::makeRemoteEventFromBuffer(unknown.data(), unknown.size()).get() == nullptr);
    EXPECT_TRUE(Builder::makeRemoteEventFromBuffer("", 0).get() == nullptr);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "exception:"));
}

}  // namespace
